// Compiled with -fomit-frame-pointer -fasynchronous-unwind-tables (see
// CMakeLists.txt): the real walk below can only succeed through the
// images' call-frame information.
#include "crash/unwind/flt_unwind_cursor.h"

#include <gtest/gtest.h>
#include <link.h>
#include <ucontext.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crash/capture/flt_binary_images.h"
#include "crash/unwind/flt_elf_reader.h"

namespace vandrel::crash {
namespace {

// The loaded images, as the registry would fill its table; without the
// .eh_frame_hdr tables the unwinder must scan .eh_frame.
FLTBinaryImageWritableContext* makeImageTable(bool withHeaders) {
    // The table is built once per caller below and kept through a static pointer, so it stays
    // alive for every later test in the process.
    auto* t = new FLTBinaryImageWritableContext{};
    // dl_iterate_phdr calls the lambda once per loaded object, handing the table back through
    // data; returning 0 keeps the iteration going.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          auto* table = static_cast<FLTBinaryImageWritableContext*>(data);
          FLTElfLoadedImageDetails details;
          // Objects that FLTElfReadLoadedImage rejects are skipped and take no slot.
          if (!FLTElfReadLoadedImage(*info, &details)) return 0;
          for (FLTBinaryImageSlot& slot : table->slots) {
            // A nonzero loadAddress marks a slot as taken, so each image lands in the first free
            // slot; once every slot is full, further images are dropped.
            if (slot.loadAddress.load() != 0) continue;
            slot.ehFrame = details.ehFrame;
            slot.unwindInfo = details.ehFrameHdr;
            slot.size = details.size;
            // loadAddress is stored last, after the fields it describes, since it is the value
            // that marks the slot as filled.
            slot.loadAddress = details.loadAddress;
            break;
          }
          return 0;
        },
        t);
    // Clearing unwindInfo in every slot, empty ones included, leaves the cursor only .eh_frame to
    // search for each PC.
    if (!withHeaders) {
      for (FLTBinaryImageSlot& slot : t->slots) slot.unwindInfo = 0;
    }
    return t;
}

FLTBinaryImageWritableContext* loadedImages() {
  // Function-local static: the table is built on the first call and shared by every test after it.
  static FLTBinaryImageWritableContext* table = makeImageTable(true);
  return table;
}

FLTBinaryImageWritableContext* loadedImagesWithoutHeaders() {
  static FLTBinaryImageWritableContext* table = makeImageTable(false);
  return table;
}

// Every slot is zeroed, so no PC falls inside any image.
FLTBinaryImageWritableContext* emptyImages() {
  static auto* table = new FLTBinaryImageWritableContext{};
  return table;
}

// Entry i describes the i-th frame that FLTUnwindNextFrame yielded; count is the number of entries
// filled, at most 128.
struct Walk {
  std::uintptr_t pcs[128];
  std::uintptr_t sps[128];
  std::uint32_t repeats[128];
  std::size_t count;
  // True only when the cursor itself reported the end, as opposed to walk stopping at its
  // 128-frame limit.
  bool endedCleanly;
};

// Steps until the end; crash-time rules hold inside the loop.
void walk(FLTUnwindCursor* cursor, Walk* out) {
  // Reset so that a reused Walk carries nothing over from an earlier walk.
  out->count = 0;
  out->endedCleanly = false;
  // A walk that reaches 128 frames leaves endedCleanly false, which lets tests tell a capped walk
  // from one that ran to the stack's end.
  while (out->count < 128) {
    // The first successful step yields the starting context itself, so pcs[0] is the PC the cursor
    // was initialised with.
    if (!FLTUnwindNextFrame(cursor)) {
      out->endedCleanly = true;
      return;
    }
    out->pcs[out->count] = FLTUnwindCursorGetPC(cursor);
    out->sps[out->count] = FLTUnwindCursorGetSP(cursor);
    out->repeats[out->count] = FLTUnwindCursorGetRepeatCount(cursor);
    ++out->count;
  }
}

// ---- a real walk through frames without frame pointers -------------------------

std::uintptr_t gReturnAddresses[4];
// Global, so the recorded frames outlive dwarfBottom and the stack frames it walked.
Walk gDwarfWalk;
// The volatile reads and writes keep the compiler from folding the depth arithmetic away, so every
// level really runs.
volatile int gSink;
// Chosen by the test before each run; dwarfBottom reads it here because the call chain passes only
// an int.
const FLTBinaryImageWritableContext* gWalkImages;

// noinline keeps each level a real frame with its own return address for the walk to find.
__attribute__((noinline)) int dwarfBottom(int depth) {
  // Return address into dwarfLevel1, which the walk must report as frame 1.
  gReturnAddresses[0] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ucontext_t context;
  // The walk starts from these registers, so frame 0 lies inside dwarfBottom itself.
  getcontext(&context);
  FLTMachineState state;
  FLTMachineStateFromUContext(&context, &state);
  state.rbp = 0;  // no frame-pointer chain to fall back on
  FLTUnwindCursor cursor;
  FLTUnwindCursorInit(&cursor, state, gWalkImages);
  // Runs while dwarfBottom and all its callers are still on the stack.
  walk(&cursor, &gDwarfWalk);
  gSink = gSink + depth;
  return depth + 1;
}

__attribute__((noinline)) int dwarfLevel1(int depth) {
  gReturnAddresses[1] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // The locals give this frame a size of its own, which the unwinder can step over only by reading
  // this function's CFI.
  int spill[8];
  for (int& s : spill) s = gSink + depth;
  const int r = dwarfBottom(depth + spill[3]);
  // The memory clobber, together with using r afterwards, keeps the call from becoming a tail
  // call, so this frame and its return address stay on the stack.
  asm volatile("" ::: "memory");
  return r + spill[5] + 1;
}

__attribute__((noinline)) int dwarfLevel2(int depth) {
  gReturnAddresses[2] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const int r = dwarfLevel1(depth + 1);
  asm volatile("" ::: "memory");
  return r + gSink + 1;
}

__attribute__((noinline)) int dwarfLevel3(int depth) {
  gReturnAddresses[3] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // 200 bytes of locals give a larger frame, a different stack offset the CFI must describe.
  char buffer[200];
  std::memset(buffer, depth, sizeof(buffer));
  // memset fills the buffer with depth's low byte, so with depth 1 this passes 1.
  const int r = dwarfLevel2(buffer[17]);
  asm volatile("" ::: "memory");
  return r + buffer[100] + 1;
}

TEST(FLTUnwindCursorTest, DwarfWalkReachesEachCallerInOrder) {
  // The same chain is walked twice: once through the binary-search tables, once through a linear
  // scan of .eh_frame.
  for (const bool withHeaders : {true, false}) {
    SCOPED_TRACE(withHeaders ? "binary-search table" : "linear scan of .eh_frame");
    gSink = 0;
    gWalkImages = withHeaders ? loadedImages() : loadedImagesWithoutHeaders();
    // Clears the previous run's results.
    std::memset(&gDwarfWalk, 0, sizeof(gDwarfWalk));
    ASSERT_GT(dwarfLevel3(1), 0);
    const Walk& w = gDwarfWalk;
    // Five frames: dwarfBottom, dwarfLevel1, dwarfLevel2, dwarfLevel3 and the test body, which the
    // last return address points into.
    ASSERT_GE(w.count, 5u);
    EXPECT_TRUE(w.endedCleanly) << "the walk ends at the stack's end, not at the frame cap";
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      // gReturnAddresses[i] was recorded one level below frame i+1, so it must equal that frame's
      // PC: for example, dwarfBottom's return address must be frame 1's PC.
      EXPECT_EQ(w.pcs[i + 1], gReturnAddresses[i]);
    }
    // The stack grows down, so each caller's SP must be strictly above its callee's; an equal or
    // lower SP would mean a step failed to move up the stack.
    for (std::size_t i = 1; i < w.count; ++i) EXPECT_GT(w.sps[i], w.sps[i - 1]) << i;
  }
}

// ---- frame pointers ---------------------------------------------------------------

std::uintptr_t gFPReturns[3];
Walk gFPWalk;

// The optimize attribute overrides the file-wide -fomit-frame-pointer for these three functions,
// so they build a real rbp chain.
__attribute__((noinline, optimize("no-omit-frame-pointer"))) int fpBottom(int depth) {
  gFPReturns[0] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  volatile std::uint64_t local = depth;
  FLTMachineState state{};
  // A point 4 bytes into fpBottom serves as frame 0's PC; with no tables it is only reported back,
  // never looked up.
  state.rip = reinterpret_cast<std::uintptr_t>(&fpBottom) + 4;
  state.rsp = reinterpret_cast<std::uintptr_t>(&local);
  // This function's own frame address, the head of the chain the cursor follows.
  state.rbp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  FLTUnwindCursor cursor;
  FLTUnwindCursorInit(&cursor, state, emptyImages());  // no unwind tables: frame pointers only
  walk(&cursor, &gFPWalk);
  return static_cast<int>(local) + 1;
}

__attribute__((noinline, optimize("no-omit-frame-pointer"))) int fpMiddle(int depth) {
  gFPReturns[1] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const int r = fpBottom(depth + 1);
  asm volatile("" ::: "memory");
  return r + 1;
}

__attribute__((noinline, optimize("no-omit-frame-pointer"))) int fpTop(int depth) {
  gFPReturns[2] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const int r = fpMiddle(depth + 1);
  asm volatile("" ::: "memory");
  return r + 1;
}

TEST(FLTUnwindCursorTest, FramePointerWalkOnARealStack) {
  ASSERT_GT(fpTop(1), 0);
  // Frame 0 plus the three recorded return addresses; gFPReturns[2] points into the test body.
  ASSERT_GE(gFPWalk.count, 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gFPWalk.pcs[i + 1], gFPReturns[i]);
  }
}

// A hand-built frame-pointer chain: {saved FP, return address} pairs.
struct FakeStack {
  // Sixteen zeroed words; at(i) gives the real address of word i.
  std::uint64_t words[16] = {};
  std::uintptr_t at(int i) const { return reinterpret_cast<std::uintptr_t>(&words[i]); }
  // This is the layout a push-rbp prologue leaves: the caller's rbp at [rbp] and the return
  // address at [rbp+8].
  void frame(int i, std::uintptr_t savedFP, std::uintptr_t ret) {
    words[i] = savedFP;
    words[i + 1] = ret;
  }
};

TEST(FLTUnwindCursorTest, FramePointerChainCountsRepeatsAndEndsAtZeroFP) {
  FakeStack s;
  // The chain runs word 0 -> 2 -> 4 -> 6 and then to 0; the first three frames all return to
  // 0x500000.
  s.frame(0, s.at(2), 0x500000);
  s.frame(2, s.at(4), 0x500000);
  s.frame(4, s.at(6), 0x500000);
  s.frame(6, 0, 0x700000);
  FLTMachineState state{};
  state.rip = 0x400000;
  state.rsp = s.at(0);
  state.rbp = s.at(0);
  FLTUnwindCursor cursor;
  FLTUnwindCursorInit(&cursor, state, emptyImages());
  Walk w;
  walk(&cursor, &w);
  const std::uintptr_t pcs[] = {0x400000, 0x500000, 0x500000, 0x500000, 0x700000};
  // Each frame whose PC equals the previous frame's PC counts one more repeat, so the second and
  // third 0x500000 frames get 1 and 2; the count drops back to 0 at 0x700000.
  const std::uint32_t repeats[] = {0, 0, 1, 2, 0};
  ASSERT_EQ(w.count, 5u);
  EXPECT_TRUE(w.endedCleanly);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.pcs[i], pcs[i]);
    EXPECT_EQ(w.repeats[i], repeats[i]);
  }
  // Frame 1 was unwound through the rbp at word 0, so its SP is word 0 + 16, which is word 2.
  EXPECT_EQ(w.sps[1], s.at(2)) << "SP = FP + 16";
  // After the last, failed step the cursor's PC reads 0.
  EXPECT_EQ(FLTUnwindCursorGetPC(&cursor), 0u);
}

TEST(FLTUnwindCursorTest, ChainThatDoesNotMoveUpTheStackEndsTheWalk) {
  // Without a limit of their own these would go round up to the frame
  // ceiling, hundreds of thousands of frames.
  struct Case {
    const char* name;
    int loopsBackTo;  // the word index the last saved FP points back to
    std::size_t frames;
  };
  // In both cases frame 2 (PC 0x600000, unwound from word 2) is still reported; the next step then
  // stops because the saved FP is not above the current one.
  const Case cases[] = {{"a frame whose saved FP is itself", 2, 2},
                        {"a frame whose saved FP lies below it", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStack s;
    s.frame(0, s.at(2), 0x500000);
    s.frame(2, s.at(c.loopsBackTo), 0x600000);
    FLTMachineState state{};
    state.rip = 0x400000;
    state.rsp = s.at(0);
    state.rbp = s.at(0);
    FLTUnwindCursor cursor;
    FLTUnwindCursorInit(&cursor, state, emptyImages());
    Walk w;
    walk(&cursor, &w);
    EXPECT_TRUE(w.endedCleanly);
    ASSERT_EQ(w.count, c.frames + 1);
    EXPECT_EQ(w.pcs[c.frames], 0x600000u);
  }
}

TEST(FLTUnwindCursorTest, StackScanFindsTheCallerOfAFramelessLeaf) {
  FakeStack s;
  s.words[0] = 5;
  s.words[1] = s.at(9);  // a stack address, not code
  // An address inside dwarfLevel2 lies in the test executable's image, so it is the first word the
  // scan accepts as code.
  s.words[2] = reinterpret_cast<std::uintptr_t>(&dwarfLevel2) + 8;
  // A line of its own: words[0] holds 5, a non-address; words[1] is a stack address; words[2] is a
  // code address; rbp points at word 6, whose saved FP of 0 would end a chain.
  s.frame(6, 0, 0x700000);
  FLTMachineState state{};
  state.rip = 0x10000;  // in no image: the leaf's own tables cannot be found
  state.rsp = s.at(0);
  state.rbp = s.at(6);
  FLTUnwindCursor cursor;
  FLTUnwindCursorInit(&cursor, state, loadedImages());
  // The first step yields the starting context, PC 0x10000.
  ASSERT_TRUE(FLTUnwindNextFrame(&cursor));
  // With no tables for 0x10000, the cursor scans upward from SP, passes over 5 and the stack
  // address, and takes word 2 as the return address.
  ASSERT_TRUE(FLTUnwindNextFrame(&cursor));
  EXPECT_EQ(FLTUnwindCursorGetPC(&cursor), s.words[2]);
  EXPECT_EQ(FLTUnwindCursorGetSP(&cursor), s.at(3)) << "the caller's stack begins above the return address";
  // The FP stays at word 6, since a frameless leaf pushes no rbp of its own.
  EXPECT_EQ(FLTUnwindCursorGetFP(&cursor), s.at(6));

  // Both outputs start at 1, so the test can see whether a call overwrites them.
  std::uintptr_t found = 1, slot = 1;
  // Words 3 to 6 hold only zeros, so nothing is found and found is reset to 0.
  EXPECT_FALSE(FLTUnwindFirstExecutableAddress(&cursor, s.at(3), s.at(6), &found, &slot));
  EXPECT_EQ(found, 0u);
  EXPECT_TRUE(FLTUnwindFirstExecutableAddress(&cursor, s.at(2), s.at(2), &found, &slot))
      << "the first word is examined even when the range is empty";
  // This call passes no slot out-parameter; addresses 8 to 64 lie below the low-address floor.
  EXPECT_FALSE(FLTUnwindFirstExecutableAddress(&cursor, 8, 64, &found)) << "low addresses are skipped";
}

TEST(FLTUnwindCursorTest, GarbageUnwindSectionsFallBackToFramePointers) {
  // The static code buffer stands as the image's address range, so every PC in this test resolves
  // to slot 0.
  static std::uint8_t code[256];
  static std::uint8_t garbage[64];
  std::memset(garbage, 0xA7, sizeof(garbage));
  garbage[0] = 0x77;  // no .eh_frame_hdr version either
  auto* table = new FLTBinaryImageWritableContext{};
  const auto base = reinterpret_cast<std::uintptr_t>(code);
  table->slots[0].ehFrame = reinterpret_cast<std::uintptr_t>(garbage);
  table->slots[0].unwindInfo = reinterpret_cast<std::uintptr_t>(garbage);
  table->slots[0].size = sizeof(code);
  table->slots[0].loadAddress = base;
  FakeStack s;
  s.frame(0, s.at(4), base + 100);
  s.frame(4, 0, base + 200);
  FLTMachineState state{};
  state.rip = base + 16;
  state.rsp = s.at(0);
  state.rbp = s.at(0);
  FLTUnwindCursor cursor;
  FLTUnwindCursorInit(&cursor, state, table);
  Walk w;
  walk(&cursor, &w);
  // The tables parse to nothing useful, yet the walk must still end cleanly through the rbp chain:
  // rip plus the two return addresses.
  EXPECT_TRUE(w.endedCleanly);
  ASSERT_EQ(w.count, 3u);
  EXPECT_EQ(w.pcs[1], base + 100);
  EXPECT_EQ(w.pcs[2], base + 200);
  // Unlike the shared tables, this one belongs to the test alone, so it is freed here.
  delete table;
}

TEST(FLTUnwindCursorTest, AnInvalidPcGivesNoFramesAndAnInvalidSpOnlyThePc) {
  struct Case {
    const char* name;
    std::uintptr_t pc, sp;
    std::uint32_t frames;  // the pc alone when it is valid
  };
  std::uint64_t stack[4] = {};
  const auto sp = reinterpret_cast<std::uintptr_t>(stack);
  const Case cases[] = {{"PC below 4096", 4095, sp, 0},
                        {"SP below 4096", 0x400000, 8, 1},
                        {"SP zero", 0x400000, 0, 1},
                        {"both zero", 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLTMachineState state{};
    state.rip = c.pc;
    state.rsp = c.sp;
    FLTUnwindCursor cursor;
    FLTUnwindCursorInit(&cursor, state, emptyImages());
    // The cursor counts as unusable in every case, even when the PC alone can still be reported.
    EXPECT_FALSE(FLTUnwindCursorIsUsable(&cursor));
    if (c.frames == 1) {
      ASSERT_TRUE(FLTUnwindNextFrame(&cursor));
      EXPECT_EQ(FLTUnwindCursorGetPC(&cursor), c.pc);
    }
    EXPECT_FALSE(FLTUnwindNextFrame(&cursor));
    // Frame count is the number of frames yielded: 0 for a bad PC, 1 for a good PC with a bad SP.
    EXPECT_EQ(FLTUnwindCursorGetFrameCount(&cursor), c.frames);
  }
  // With a null cursor each call returns false, 0 or nullptr.
  EXPECT_FALSE(FLTUnwindNextFrame(nullptr));
  EXPECT_EQ(FLTUnwindCursorGetPC(nullptr), 0u);
  EXPECT_EQ(FLTUnwindCursorGetRepeatCount(nullptr), 0u);
  EXPECT_FALSE(FLTUnwindCursorSetPC(nullptr, 0x1000));
  EXPECT_EQ(FLTUnwindCursorGetRegisters(nullptr), nullptr);
}

TEST(FLTUnwindCursorTest, FirstStepYieldsTheContextAndTheFrameCapHolds) {
  std::uint64_t stack[4] = {};
  FLTMachineState state{};
  state.rip = 0x401000;
  state.rsp = reinterpret_cast<std::uintptr_t>(stack);
  FLTUnwindCursor cursor;
  FLTUnwindCursorInit(&cursor, state, emptyImages());
  ASSERT_TRUE(FLTUnwindNextFrame(&cursor));
  EXPECT_EQ(FLTUnwindCursorGetPC(&cursor), 0x401000u);
  EXPECT_EQ(FLTUnwindCursorGetFrameCount(&cursor), 1u);
  // Setting frameCount to the cap makes the next step fail without moving the cursor, so the PC
  // stays where it was.
  cursor.frameCount = kFLTUnwindMaxFrames;
  EXPECT_FALSE(FLTUnwindNextFrame(&cursor));
  EXPECT_EQ(FLTUnwindCursorGetPC(&cursor), 0x401000u);
}

}  // namespace
}  // namespace vandrel::crash
