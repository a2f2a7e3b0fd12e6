// Runs the image's own unpack_kernel_payload, as built into a kernel image,
// on the host CPU.
//
//   run-image-unpack IMAGE UNPACK_RVA TOTAL_SIZE VIRTUAL_BASE OUT
//
// The image file is mapped as it lies (file offset = RVA, ImageBase 0, no
// relocation: the code is position-independent) at an address of the
// host's choosing, and the routine is called in place with a guarded output
// buffer. The few privileged instructions on its path (interrupt flag, FS
// base MSR, control registers) fault in user mode; a signal handler plays
// a CPU that has SSE on and steps over them. The host's %fs:0x28 guard
// then serves the decoder's stack protector. A halt (the fatal stop) ends
// the program with status 3. Writes the first TOTAL_SIZE bytes of the
// buffer to OUT and prints the entry offset.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "vexal/boot/bootparam.h"

namespace {

int privileged_steps;

void on_fault(int, siginfo_t *, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  greg_t *g = uc->uc_mcontext.gregs;
  const uint8_t *ip = reinterpret_cast<const uint8_t *>(g[REG_RIP]);
  static const int regs[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                               REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  int rex_b = 0, len = 0;
  if ((ip[0] & 0xf0) == 0x40) {
    rex_b = ip[0] & 1;
    len = 1;
  }
  const uint8_t *op = ip + len;
  if (op[0] == 0xfa || op[0] == 0xfb) {  // cli, sti
    g[REG_RIP] += len + 1;
  } else if (op[0] == 0x0f && op[1] == 0x32) {  // rdmsr: every MSR reads 0
    g[REG_RAX] = g[REG_RDX] = 0;
    g[REG_RIP] += len + 2;
  } else if (op[0] == 0x0f && op[1] == 0x30) {  // wrmsr: the FS base stays the host's
    g[REG_RIP] += len + 2;
  } else if (op[0] == 0x0f && (op[1] == 0x20 || op[1] == 0x22) && (op[2] & 0xc0) == 0xc0) {  // mov from/to crN
    int cr = (op[2] >> 3) & 7, reg = (op[2] & 7) | (rex_b << 3);
    if (op[1] == 0x20) g[regs[reg]] = cr == 0 ? 0x80000013 : cr == 4 ? 0x6a0 : 0;  // SSE on, EM clear
    g[REG_RIP] += len + 3;
  } else if (op[0] == 0xf4) {
    printf("fatal: halted\n");
    fflush(stdout);
    _exit(3);
  } else {
    printf("fault at image code byte %02x %02x %02x\n", op[0], op[1], op[2]);
    fflush(stdout);
    _exit(4);
  }
  privileged_steps++;
}

int reports;
void report(const char *message) {
  printf("error: %s\n", message);
  reports++;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s IMAGE UNPACK_RVA TOTAL_SIZE VIRTUAL_BASE OUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  if (file.size() < 0x1000) return 2;
  uint32_t size_of_image;
  memcpy(&size_of_image, &file[0x58 + 56], 4);
  if (size_of_image < file.size()) return 2;
  auto *image = static_cast<uint8_t *>(
      mmap(nullptr, size_of_image, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (image == MAP_FAILED) return 2;
  memcpy(image, file.data(), file.size());

  uint64_t rva = strtoull(argv[2], nullptr, 0), total = strtoull(argv[3], nullptr, 0), virt = strtoull(argv[4], nullptr, 0);
  // The output buffer as the image's own constants size it, read from the
  // payload's trailer and the given kernel size.
  vexal::setup_header h;
  memcpy(&h, &file[vexal::setup_header_offset], sizeof h);
  uint32_t out_len;
  memcpy(&out_len, &file[0x5000 + h.payload_offset + h.payload_length - 4], 4);
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t buffer = vexal::output_buffer_size(out_len, total);
  auto *area = static_cast<uint8_t *>(mmap(nullptr, buffer + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (area == MAP_FAILED) return 2;
  mprotect(area, page, PROT_NONE);
  mprotect(area + page + buffer, page, PROT_NONE);
  uint8_t *out = area + page;

  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGILL, &sa, nullptr);

  typedef uint64_t(__attribute__((sysv_abi)) * unpack_fn)(uint64_t, uint64_t, void (*)(const char *));
  auto unpack = reinterpret_cast<unpack_fn>(image + rva);
  uint64_t entry = unpack(reinterpret_cast<uint64_t>(out), virt, report);
  signal(SIGSEGV, SIG_DFL);
  if (entry == ~uint64_t(0)) return 1;
  FILE *f = fopen(argv[5], "wb");
  if (!f || fwrite(out, 1, total, f) != total || fclose(f) != 0) return 2;
  printf("entry 0x%llx\n", (unsigned long long)entry);
  fprintf(stderr, "%d privileged instructions played\n", privileged_steps);
  return 0;
}
