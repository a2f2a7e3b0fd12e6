/* A tiny kernel proper for the image builder's and unpacker's tests: it
 * is never run, but carries every kind of reference the builder must
 * handle: 64-bit and 32-bit absolute fields in code and data, PC-relative
 * references (no fix-up), an absolute symbol (no fix-up) and a .bss. */
	.section .text, "ax", @progbits
	.code64
	.globl startup_64
startup_64:
	leaq table(%rip), %rax			/* PC-relative */
	movq $table, %rbx			/* R_X86_64_32S */
	movabsq $message, %rcx			/* R_X86_64_64 in code */
	movl $(counter - 0xffffffff80000000), %edx	/* R_X86_64_32, physical */
	movq fixed_value(%rip), %rsi
	call init_code
1:	hlt
	jmp 1b

	.section .init.text, "ax", @progbits
init_code:
	movq $startup_64, %rax			/* R_X86_64_32S */
	ret

	.section .rodata, "a", @progbits
message:
	.asciz "fixture kernel proper"
	.balign 8
fixed_value:
	.quad ABSOLUTE_VALUE			/* absolute symbol: not relocated */

	.section .data, "aw", @progbits
	.balign 8
	.globl table
table:
	.quad startup_64			/* R_X86_64_64 */
	.quad message + 3
	.quad counter
	.long table - 0xffffffff80000000	/* R_X86_64_32 */
	.long 0x12345678
	.fill 4096, 1, 0x5a

#ifdef LARGE_FIXTURE
	/* Incompressible filler, so that the payload outgrows the first page
	 * behind the head and the builder must open the gap. */
	.set seed, 12345
	.rept 0x6000
	.set seed, (seed * 1103515245 + 12345) & 0x7fffffff
	.long seed
	.endr
	.rept 64
	.quad message			/* more R_X86_64_64 */
	.endr
#endif

	.section .bss, "aw", @nobits
	.balign 8
counter:
	.skip 0x3000
