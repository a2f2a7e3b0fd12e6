/* The EFI stub's hand-over entries: the 32-bit one, with the 64-bit one
 * 0x200 behind it (the distance the image header announces). */

	.section .text.handover_entries, "ax", @progbits
	.balign 16
	.code32
	.globl handover_entry_32
	.hidden handover_entry_32
handover_entry_32:
	/* 32-bit firmware is served by the mixed-mode entries, which come with
	 * the 32-bit call gate; until then this entry stops here. */
1:	cli
	hlt
	jmp 1b

	.org 0x200
	.code64
	.globl handover_entry_64
	.hidden handover_entry_64
/* rdi = image handle, rsi = system table, rdx = block (System V). */
handover_entry_64:
	cld
	movq	%rdi, %r12
	movq	%rsi, %r13
	movq	%rdx, %r14
	/* The stub's state lives in the zero-initialised data: clear it. */
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	andq	$-16, %rsp
	movq	%r12, %rdi
	movq	%r13, %rsi
	movq	%r14, %rdx
	call	efi_handover_64
2:	cli
	hlt
	jmp 2b
