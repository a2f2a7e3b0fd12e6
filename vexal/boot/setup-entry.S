/* The 16-bit setup entry (file offset 0x26c, reached through the jump at
 * 0x200). The setup code proper is still to come: for now the entry
 * reports on the debug port 0xe9 that it was reached, where the loader put
 * it and what the loader wrote into the header (the high byte of the setup
 * segment, loader_type, load_flags), and halts. */
	.code16
	.section .text, "ax", @progbits
	.globl setup_entry
setup_entry:
	cli
	movb $'V', %al
	outb %al, $0xe9
	movw %ds, %ax
	movb %ah, %al
	outb %al, $0xe9
	movb %ds:0x210, %al
	outb %al, $0xe9
	movb %ds:0x211, %al
	outb %al, $0xe9
1:	hlt
	jmp 1b
