// lab-kernel16: the smallest image a boot-protocol loader (QEMU -kernel
// under SeaBIOS) starts. Its real-mode part prints the loader type, the
// command line and the initrd size to COM1 and debugcon, then ends QEMU
// through isa-debug-exit with value 0x10 (QEMU exit status 33).
//
// Linked at 0: file offsets are offsets from DS (the setup segment).
	.code16
	.text
	.globl _start
_start:
	.fill 0x1f1, 1, 0
setup_sects:	.byte 1			// 0x1f1: one setup sector after the boot sector
root_flags:	.word 0
syssize:	.long (payload_end - payload) / 16
ram_size:	.word 0
vid_mode:	.word 0xffff
root_dev:	.word 0
boot_flag:	.word 0xaa55		// 0x1fe
	jmp	start			// 0x200: entry (CS = DS + 0x20)
header:		.ascii "HdrS"		// 0x202
version:	.word 0x020f
realmode_swtch:	.long 0
start_sys_seg:	.word 0x1000
kernel_version:	.word 0
type_of_loader:	.byte 0			// 0x210
loadflags:	.byte 0x81		// loaded high, heap usable
setup_move_size: .word 0
code32_start:	.long 0x100000
ramdisk_image:	.long 0			// 0x218
ramdisk_size:	.long 0			// 0x21c
bootsect_kludge: .long 0
heap_end_ptr:	.word 0			// 0x224
ext_loader_ver:	.byte 0
ext_loader_type: .byte 0
cmd_line_ptr:	.long 0			// 0x228
initrd_addr_max: .long 0x37ffffff	// 0x22c
kernel_alignment: .long 0x1000
relocatable_kernel: .byte 0
min_alignment:	.byte 0
xloadflags:	.word 0
cmdline_size:	.long 255		// 0x238
	.fill 0x268 - (. - _start), 1, 0

start:
	cli
	cld
	mov	$msg_hello, %si
	call	puts
	mov	$msg_loader, %si
	call	puts
	movzbl	type_of_loader, %eax
	call	puthex
	mov	$msg_cmdline, %si
	call	puts
	movl	cmd_line_ptr, %eax
	test	%eax, %eax
	jz	1f
	mov	%eax, %ebx
	shr	$4, %ebx
	mov	%bx, %es
	and	$15, %ax
	mov	%ax, %di
	mov	$255, %cx
2:	movb	%es:(%di), %al
	test	%al, %al
	jz	1f
	call	putc
	inc	%di
	loop	2b
1:	mov	$msg_initrd, %si
	call	puts
	movl	ramdisk_size, %eax
	call	puthex
	mov	$msg_end, %si
	call	puts
	mov	$0x10, %al
	outb	%al, $0xf4
3:	hlt
	jmp	3b

// Character in %al to debugcon and COM1.
putc:
	push	%dx
	push	%ax
	outb	%al, $0xe9
	mov	$0x3fd, %dx
1:	inb	%dx, %al
	test	$0x20, %al
	jz	1b
	pop	%ax
	mov	$0x3f8, %dx
	outb	%al, %dx
	pop	%dx
	ret

// NUL-terminated text at %ds:%si.
puts:
	lodsb
	test	%al, %al
	jz	1f
	call	putc
	jmp	puts
1:	ret

// %eax as 0x followed by eight hex digits.
puthex:
	push	%eax
	mov	$'0', %al
	call	putc
	mov	$'x', %al
	call	putc
	pop	%eax
	mov	$8, %cx
1:	rol	$4, %eax
	push	%eax
	and	$15, %al
	add	$'0', %al
	cmp	$'9', %al
	jbe	2f
	add	$('a' - '9' - 1), %al
2:	call	putc
	pop	%eax
	loop	1b
	ret

msg_hello:	.asciz "lab-kernel16: started by the boot-protocol loader\r\n"
msg_loader:	.asciz "lab-kernel16: loader type "
msg_cmdline:	.asciz "\r\nlab-kernel16: cmdline ["
msg_initrd:	.asciz "]\r\nlab-kernel16: initrd size "
msg_end:	.asciz "\r\nlab-kernel16: exiting\r\n"

	.fill 0x400 - (. - _start), 1, 0
// The protected-mode part: never run, present because loaders require one.
payload:
	.fill 512, 1, 0xf4
payload_end:
