/* Build constants beside the boot path. The image builder writes their
 * values; the zeros here only reserve the places. */
	.section .rodata.image_layout_constants, "a", @progbits
	.balign 8
	.globl image_layout_constants
	.hidden image_layout_constants
image_layout_constants:
	.quad 0		/* kernel_total_size */
	.quad 0		/* kernel_inittext_size */
	.quad 0		/* kernel_inittext_offset */
	.quad 0		/* kernel_text_size */
	.size image_layout_constants, . - image_layout_constants

	.section .rodata.payload_lengths, "a", @progbits
	.balign 4
	.globl payload_input_length
	.hidden payload_input_length
payload_input_length:
	.long 0
	.size payload_input_length, 4
	.globl payload_output_length
	.hidden payload_output_length
payload_output_length:
	.long 0
	.size payload_output_length, 4

	.section .rodata.info_record, "a", @progbits
	.balign 16
	.globl info_record
	.hidden info_record
info_record:
	.ascii "VToP"
	.long 16
	.long 16
	.long 0x8000000a
	.size info_record, 16
