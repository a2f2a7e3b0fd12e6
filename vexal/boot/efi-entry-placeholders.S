/* The kernel EFI stub's entries, until its code comes (it replaces this
 * file): each exists at its place in the layout and halts for good. */

	.macro halt_here
1:	cli
	hlt
	jmp 1b
	.endm

/* EFI entries: the 32-bit hand-over entry with the 64-bit one 0x200 behind
 * it, the PE entry and the IA32 entry that .compat names. */
	.section .text.handover_entries, "ax", @progbits
	.balign 16
	.code32
	.globl handover_entry_32
	.hidden handover_entry_32
handover_entry_32:
	halt_here
	.org 0x200
	.code64
	.globl handover_entry_64
	.hidden handover_entry_64
handover_entry_64:
	halt_here

	.section .text.pe_image_entry, "ax", @progbits
	.balign 16
	.globl pe_image_entry
	.hidden pe_image_entry
pe_image_entry:
	/* Until then it tells the debug port 0xe9 that the firmware started
	 * the image at its PE entry. */
	movb $'E', %al
	outb %al, $0xe9
	halt_here

	.section .text.compat_entry_32, "ax", @progbits
	.balign 16
	.code32
	.globl compat_entry_32
	.hidden compat_entry_32
compat_entry_32:
	halt_here
	.code64
