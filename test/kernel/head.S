// Entry of the test kernel proper, its segment and exception glue, and the
// fields it carries so that it can check how it was relocated.
//
// Entered in 64-bit mode at its physical run address (identity-mapped),
// with the boot parameter block's address in %rsi. Everything here is
// RIP-relative: the code runs wherever it was placed.

  .section .text.head, "ax"
  .code64
  .globl kernel_entry
  .type kernel_entry, @function
kernel_entry:
  pushfq                        // the loader's flags, for the report
  popq %r14
  cli
  cld
  movq %rsi, %r12               // the block
  movq %rsp, %r13               // the loader's stack, for the report
  leaq __bss_start(%rip), %rdi
  leaq __bss_end(%rip), %rcx
  subq %rdi, %rcx
  xorl %eax, %eax
  rep stosb
  leaq boot_stack_top(%rip), %rsp
  movq %r12, %rdi
  movq %r13, %rsi
  movq %r14, %rdx
  call kernel_main
1:
  cli
  hlt
  jmp 1b
  .size kernel_entry, . - kernel_entry

  .text
// load_segments(gdtr): loads the GDT, the data selectors (0x10) and CS (0x08).
  .globl load_segments
  .type load_segments, @function
load_segments:
  lgdt (%rdi)
  movl $0x10, %eax
  movl %eax, %ds
  movl %eax, %es
  movl %eax, %ss
  movl %eax, %fs
  movl %eax, %gs
  popq %rax
  pushq $0x08
  pushq %rax
  lretq
  .size load_segments, . - load_segments

// One 16-byte stub per exception vector 0-31; the CPU pushes an error code
// for 8, 10-14, 17, 21, 29 and 30, the others push a zero in its place.
  .balign 16
  .globl exception_stubs
exception_stubs:
  .irp vec, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
  .balign 16
  .if (\vec == 8) || (\vec >= 10 && \vec <= 14) || (\vec == 17) || (\vec == 21) || (\vec == 29) || (\vec == 30)
  .else
  pushq $0
  .endif
  pushq $\vec
  jmp exception_common
  .endr

// Saves the registers as an exception_frame and calls exception_handler,
// which returns only for exceptions the kernel expects (the breakpoint
// self-test).
exception_common:
  pushq %rax
  pushq %rbx
  pushq %rcx
  pushq %rdx
  pushq %rsi
  pushq %rdi
  pushq %rbp
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, %rdi
  call exception_handler
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rbp
  popq %rdi
  popq %rsi
  popq %rdx
  popq %rcx
  popq %rbx
  popq %rax
  addq $16, %rsp
  iretq

// read_reloc32s_values(out[4]): the relocation targets as 32-bit
// sign-extended immediates, the form kernel code uses for its own
// addresses.
  .globl read_reloc32s_values
  .type read_reloc32s_values, @function
read_reloc32s_values:
  movq $reloc_target_data, %rax
  movq %rax, 0(%rdi)
  movq $reloc_target_rodata, %rax
  movq %rax, 8(%rdi)
  movq $kernel_entry, %rax
  movq %rax, 16(%rdi)
  movq $kernel_entry_tail, %rax
  movq %rax, 24(%rdi)
  ret
  .size read_reloc32s_values, . - read_reloc32s_values
  .globl kernel_entry_tail
kernel_entry_tail:
  ret

// The relocated fields. Each table is a list of (field, target) in the
// same order as reloc_targets_run (kernel.cc computes the targets'
// run addresses).
  .section .data.reloc_fields, "aw"
  .balign 8
  .globl reloc64_fields
reloc64_fields:                 // 64-bit absolute pointers
  .quad reloc_target_data
  .quad reloc_target_rodata
  .quad kernel_entry
  .quad kernel_entry_tail
  .globl reloc32s_fields
reloc32s_fields:                // 32-bit sign-extended, in data
  .reloc ., R_X86_64_32S, reloc_target_data
  .long 0
  .reloc ., R_X86_64_32S, reloc_target_rodata
  .long 0
  .reloc ., R_X86_64_32S, kernel_entry
  .long 0
  .reloc ., R_X86_64_32S, kernel_entry_tail
  .long 0
  .globl reloc32_fields
reloc32_fields:                 // 32-bit zero-extended: physical-style addresses
  .long reloc_target_data - 0xffffffff80000000
  .long reloc_target_rodata - 0xffffffff80000000
  .long kernel_entry - 0xffffffff80000000
  .long kernel_entry_tail - 0xffffffff80000000

  .globl reloc_target_data
  .balign 8
reloc_target_data:
  .quad 0x646574617461645f      // "_datated": a marker the check reads back

  .section .rodata.reloc_target, "a"
  .balign 8
  .globl reloc_target_rodata
reloc_target_rodata:
  .quad 0x61646f725f74736b      // "kst_roda"

  .bss
  .balign 16
boot_stack:
  .skip 16384
  .globl boot_stack_top
boot_stack_top:
