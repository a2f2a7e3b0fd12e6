// The test kernel proper, embedded in the loader (KERNEL_ELF: its path).
  .section .rdata, "dr"
  .balign 16
  .globl test_kernel_image_start
test_kernel_image_start:
  .incbin KERNEL_ELF
  .globl test_kernel_image_end
test_kernel_image_end:
