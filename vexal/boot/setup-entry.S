/* The 16-bit setup entry (file offset 0x26c, reached through the jump at
 * 0x200). The setup code proper is still to come: for now it reports that
 * it was reached on the debug port 0xe9 and halts. */
	.code16
	.section .text, "ax", @progbits
	.globl setup_entry
setup_entry:
	cli
	movb $'V', %al
	outb %al, $0xe9
1:	hlt
	jmp 1b
