/* The head entries and the head's continuation in the relocated copy,
 * until their code comes (it replaces this file): each exists at its place
 * in the layout and halts for good. */

	.macro halt_here
1:	cli
	hlt
	jmp 1b
	.endm

/* The head: 32-bit entry at the protected-mode start, 64-bit entry 0x200
 * further. */
	.section .head.text, "ax", @progbits
	.code32
	.globl head_entry_32
	.hidden head_entry_32
head_entry_32:
	halt_here
	.org 0x200
	.code64
	.globl head_entry_64
	.hidden head_entry_64
head_entry_64:
	halt_here

/* The head's continuation in the relocated copy, first behind the payload. */
	.section .text.relocated_entry, "ax", @progbits
	.balign 64
	.globl relocated_entry
	.hidden relocated_entry
relocated_entry:
	halt_here

