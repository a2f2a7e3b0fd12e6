/* The image's prebuilt pieces, linked into the builder: the protected-mode
 * part as linked (with its relocations kept) and the 16-bit setup code. */
	.section .rodata.vexal_pieces, "a", @progbits
	.balign 16
	.globl vexal_body_elf, vexal_body_elf_end
vexal_body_elf:
	.incbin VEXAL_BODY_ELF
vexal_body_elf_end:
	.balign 16
	.globl vexal_setup_bin, vexal_setup_bin_end
vexal_setup_bin:
	.incbin VEXAL_SETUP_BIN
vexal_setup_bin_end:
	.section .note.GNU-stack, "", @progbits
