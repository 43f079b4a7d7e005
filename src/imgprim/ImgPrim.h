// Image primitives: pixel operations used by the filter (BGRA to planar 4:2:0, in-place mirroring),
// each built in four code variants for successive processor generations, plus the one-time
// initialisation that measures the processor and picks the variant.
//
// Callers: CKVSource::CreateInstance calls ImgInit on the thread that creates the filter, before any
// streaming thread exists; composition calls the operations on its streaming thread. There is no
// lock: the library state is a few process-wide words (code-path index, enabled-feature mask, thread
// count, cached detection). ImgInit stores the same values every time it runs on one machine, so a
// repeated ImgInit never changes what a concurrently running operation sees. Until ImgInit has run
// code path 0 is in force, so every operation also works uninitialised (with the SSE2 variant).
//
// Failure: every function returns an ImgStatus; negative values are errors (nothing was read or
// written), positive values are warnings (the operation did what it could).
#pragma once

#include <cstdint>

struct ImgSize {
    int32_t width;
    int32_t height;
};

typedef int32_t ImgStatus;

enum : int32_t {
    ImgStsNoErr = 0,
    ImgStsSizeErr = -6,               // width/height below the operation's minimum; thread count below 1
    ImgStsNullPtrErr = -8,            // a required pointer is null
    ImgStsMirrorAxisErr = -21,        // mirror axis not 0, 1 or 2
    ImgStsNotMakerCpu = 20,           // processor vendor is not the maker's; the chosen path stays in force
    ImgStsBadCpuType = 21,            // processor-type code unknown; nothing changed
    ImgStsOddSize = 35,               // odd width/height in a 4:2:0 conversion; last column/row not converted
    ImgStsCpuBelowRequirement = 36,   // no SSE3 (baseline path), or a type code without a path of its own
};

// Feature mask bits (enabled-feature and detected-feature masks).
enum : uint64_t {
    ImgCpuMmx = 0x1,
    ImgCpuSse = 0x2,
    ImgCpuSse2 = 0x4,
    ImgCpuSse3 = 0x8,
    ImgCpuSsse3 = 0x10,
    ImgCpuMovbe = 0x20,
    ImgCpuSse41 = 0x40,
    ImgCpuSse42 = 0x80,
    ImgCpuAvx = 0x100,
    ImgCpuAvxOs = 0x200,
    ImgCpuAes = 0x400,
    ImgCpuPclmulqdq = 0x800,
    ImgCpuFamilyBExt = 0x1000,
};

// Tag that ImgGetCpuFeatures recognises in the mask word ("getinfoa" in memory order): the record
// then names the leaf (word 0) and sub-leaf (word 2) to query.
constexpr uint64_t ImgCpuidQueryTag = 0x616F666E69746567ull;

// --- Initialisation and settings -------------------------------------------------------------------

// Sets the thread count (the process's processors, capped at the team size OMP_NUM_THREADS names
// for an OpenMP run time), detects the processor features (once per process) and chooses the code
// path. Returns 0, 36 (no SSE3: baseline path) or 20 (not the maker's processor; the path chosen
// from the features stays in force).
ImgStatus ImgInit();

// Chooses the code path from a processor-type code instead of detection (-1 runs ImgInit).
ImgStatus ImgInitForCpu(int32_t cpuType);

ImgStatus ImgInitEntry();
ImgStatus ImgInitForCpuEntry(int32_t cpuType);

int32_t ImgGetThreadCount();
ImgStatus ImgSetThreadCount(int32_t n);

// Stores the detected-feature mask in *mask; when record is not null it receives EAX, EBX, ECX, EDX of
// leaf 1 (or of the leaf/sub-leaf in record[0]/record[2] when *mask held ImgCpuidQueryTag).
ImgStatus ImgGetCpuFeatures(uint64_t* mask, uint32_t record[4]);

ImgStatus ImgSetFeatureMask(uint64_t mask);
// 1 when every bit of features is set in the enabled-feature mask, else 0.
int32_t ImgTestFeatureMask(uint64_t features);

// One processor identification query; stores EAX, EBX, ECX, EDX.
void ImgCpuid(uint32_t record[4], uint32_t leaf, int32_t subLeaf);

// Current code-path index (0-5), as chosen by ImgInit/ImgInitForCpu.
int32_t ImgGetCodePath();

// --- Dispatched operations ------------------------------------------------------------------------

// BGRA (B, G, R, unused byte) to planar Y, Cb, Cr 4:2:0, BT.709 studio range. planes/steps are arrays
// of three (Y, Cb, Cr). Returns -8 (null source/plane), -6 (width or height below 2), 35 (odd size;
// the last column/row is left untouched) or 0.
ImgStatus ImgBgraToYuv420Bt709(const uint8_t* src, int32_t srcStep, uint8_t* const planes[3],
                               const int32_t steps[3], ImgSize size);

// Mirrors an image of 4-byte (32) or 3-byte (24) pixels in place. axis 0: upside down; 1: each row
// reversed; 2: both. Returns -8, -6, -21 or 0; on error nothing is touched.
ImgStatus ImgMirrorInPlace32(uint8_t* image, int32_t step, ImgSize size, int32_t axis);
ImgStatus ImgMirrorInPlace24(uint8_t* image, int32_t step, ImgSize size, int32_t axis);
