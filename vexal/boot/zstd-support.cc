// What the zstd decoder inside the image links against besides the
// library routines of runtime.cc. (Its tracing hooks stay undefined weak
// references: their GOT slots hold 0 and need no relocation.)
//
// The library's decoder for the old v0.5-v0.7 frame formats would bring
// function-pointer tables (absolute addresses in data) into the image. Our
// payload is always a current-format frame, and the unpacker checks the
// magic before the decoder runs, so the legacy entry points are replaced by
// stops that are never reached.
#include <stdint.h>

#include "vexal/boot/console.h"

namespace {
[[noreturn]] void legacy_format() { vexal::boot_fatal("zstd: legacy frame format not supported"); }
}  // namespace

#define VEXAL_ZSTD_LEGACY_STOP(name) \
  extern "C" void name() { legacy_format(); }

VEXAL_ZSTD_LEGACY_STOP(ZBUFFv05_createDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv05_decompressContinue)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv05_decompressInitDictionary)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv05_freeDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv06_createDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv06_decompressContinue)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv06_decompressInitDictionary)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv06_freeDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv07_createDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv07_decompressContinue)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv07_decompressInitDictionary)
VEXAL_ZSTD_LEGACY_STOP(ZBUFFv07_freeDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv05_createDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv05_decompress_usingDict)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv05_findFrameSizeInfoLegacy)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv05_freeDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv05_getFrameParams)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv06_createDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv06_decompress_usingDict)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv06_findFrameSizeInfoLegacy)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv06_freeDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv06_getFrameParams)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv07_createDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv07_decompress_usingDict)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv07_findFrameSizeInfoLegacy)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv07_freeDCtx)
VEXAL_ZSTD_LEGACY_STOP(ZSTDv07_getFrameParams)
