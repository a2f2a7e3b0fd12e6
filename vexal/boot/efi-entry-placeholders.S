/* The kernel EFI stub's entries that are still to come: each exists at its
 * place in the layout and halts for good. (The hand-over entries and the PE
 * entry are in vexal/efi-stub/.) */

	.macro halt_here
1:	cli
	hlt
	jmp 1b
	.endm

/* The IA32 entry that .compat names. */
	.section .text.compat_entry_32, "ax", @progbits
	.balign 16
	.code32
	.globl compat_entry_32
	.hidden compat_entry_32
compat_entry_32:
	halt_here
	.code64
