// Buffer sizing, the slot layout in the arena, and the arena itself.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/arena.h"
#include "core/engine.h"

namespace qm {
namespace {

// The arena's unit as the tests expect it when no large pages are in use; every size, row and
// layout below is counted in it.
constexpr uint32_t unit = 2097152;

TEST(BufferSizing, ClampAndRound) {
  struct row {
    const char* label;
    uint32_t size;
    uint32_t clamped;
    uint64_t rounded;
  };
  // Each row first goes through clamp_to_unit, and then the clamped value goes through
  // round_to_4096, so the rounded column is of the clamped size: unit + 1 is clamped to the unit
  // and never rounded past it, 1 rounds up to 4096, and 4097 rounds up to 8192, the next multiple
  // of 4096.
  const row rows[] = {
      {"zero becomes the unit", 0, unit, unit},
      {"above the unit becomes the unit", unit + 1, unit, unit},
      {"the unit stays", unit, unit, unit},
      {"a multiple of 4096 is not rounded", 65536, 65536, 65536},
      {"one byte rounds to a page", 1, 1, 4096},
      {"one past a page rounds up", 4097, 4097, 8192},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(clamp_to_unit(r.size, unit), r.clamped);
    EXPECT_EQ(round_to_4096(clamp_to_unit(r.size, unit)), r.rounded);
  }
}

// Gives a Z_SOCKET the default limits and the unit, so that arena_units and cut_slot_buffers work
// from the same sizes in every test below; fields not set here keep what the type gives them.
struct layout_engine {
  Z_SOCKET engine;
  layout_engine() {
    engine.cw_connections = default_connections;
    engine.path_length = default_path_length;
    engine.packet_length_r = default_packet_length_r;
    engine.packet_length_w = default_packet_length_w;
    engine.arena.unit = unit;
  }
};

TEST(BufferSizing, TheConstantsNeedNineteenUnits) {
  layout_engine l;
  // A second argument of 0 leaves out the table's head buffers, so this count is of the 64 slots'
  // buffers alone.
  EXPECT_EQ(arena_units(l.engine, 0), 19u);
  // 606208 bytes a slot, 38797312 for 64 slots.
  EXPECT_EQ((524288u + 65536u + 16384u) * 64u, 38797312u);
  // The names buffers fill the rest of the 19 units exactly.
  EXPECT_EQ((524288u + 65536u + 16384u + names_length) * 64u, 19u * unit);
}

// The table's head buffers follow the slots': 16384 records of 1 KiB are
// eight more units of 2 MiB.
TEST(BufferSizing, TheTableHeadsAddTheirUnits) {
  layout_engine l;
  EXPECT_EQ(arena_units(l.engine, default_max_connections), 19u + 8u);
  EXPECT_EQ(arena_units(l.engine, 1), 20u);
}

TEST(BufferSizing, OddSizesRoundBeforeTheUnitsAreCounted) {
  layout_engine l;
  l.engine.packet_length_w = 524289;  // one byte over: the send buffer takes another page
  l.engine.path_length = 8193;
  // 524289 rounds up to 528384, a page more than 524288, and each of a slot's two path buffers
  // rounds 8193 up to 12288; the expected count rounds the 64 slots' bytes up to whole units.
  uint64_t per_slot = 528384 + 65536 + 2 * 12288 + names_length;
  EXPECT_EQ(arena_units(l.engine, 0), (per_slot * 64 + unit - 1) / unit);
}

TEST(SlotLayout, BuffersLieAtTheirOffsets) {
  layout_engine l;
  Z_SOCKET& e = l.engine;
  ASSERT_EQ(allocate_arena(e.arena, arena_units(e, 0)), 0);
  uint8_t* fake_arena = e.arena.base;
  // The send, receive and path sizes under the defaults; the arena holds all 64 send buffers
  // first, then all receive buffers, then two path buffers a slot, then the names buffers, as the
  // offsets below trace.
  const uint64_t S = 524288, R = 65536, P = 8192;
  for (uint32_t i : {0u, 1u, 31u, 63u}) {
    SCOPED_TRACE(i);
    Z_TASK& t = e.tasks[i];
    t.packet_length_r = e.packet_length_r;
    cut_slot_buffers(e, t, i);
    char* base = reinterpret_cast<char*>(fake_arena);
    EXPECT_EQ(t.response.send_base, base + i * S);
    EXPECT_EQ(t.response.p_write, t.response.send_base);
    // Only half of the send buffer is offered for writing at first.
    EXPECT_EQ(t.response.size_write, S / 2);
    EXPECT_EQ(t.recv_begin, base + 64 * S + i * R);
    EXPECT_EQ(t.recv_end, t.recv_begin + R);
    EXPECT_EQ(t.tls.p_recv, t.recv_begin);
    EXPECT_EQ(t.tls.p_recv_size, R);
    EXPECT_EQ(reinterpret_cast<char*>(t.response.path.buffer), base + 64 * (S + R) + i * 2 * P);
    EXPECT_EQ(t.response.path.capacity, P);
    // The receive buffers start after 64 send buffers of 524288 bytes, so each starts on a
    // 4096-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.recv_begin) % 4096, 0u);
    EXPECT_EQ(t.names_begin, base + 64 * (S + R + 2 * P) + i * names_length);
  }
  // The last path buffer ends where the names buffers begin, the last of them inside the arena.
  char* last_path_end = reinterpret_cast<char*>(e.tasks[63].response.path.buffer) + 2 * P;
  EXPECT_EQ(last_path_end, e.tasks[0].names_begin);
  EXPECT_LE(e.tasks[63].names_begin + names_length, reinterpret_cast<char*>(e.arena.base) + e.arena.total);
  release_arena(e.arena);
}

TEST(Arena, AllocatesAlignedUnitsAndReleasesOnce) {
  Z_ARENA arena;
  ASSERT_EQ(allocate_arena(arena, 19), 0);
  ASSERT_NE(arena.base, nullptr);
  EXPECT_EQ(arena.unit, unit);
  // 19 units of 2097152 bytes are 39845888 bytes, and base lies on a unit boundary.
  EXPECT_EQ(arena.total, 39845888u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.base) % unit, 0u);
  arena.base[0] = 1;
  arena.base[arena.total - 1] = 1;
  EXPECT_EQ(release_arena(arena), 0);
  EXPECT_EQ(arena.base, nullptr);
  // The first release clears base, so a second one finds nothing and returns -1.
  EXPECT_EQ(release_arena(arena), -1);
}

TEST(Arena, UnitIsTwoMegabytesWithoutLargePages) {
  bool large = true;
  // large starts true, so the expectation shows that query_unit writes false into it.
  EXPECT_EQ(query_unit(&large), unit);
  EXPECT_FALSE(large);
}

}  // namespace
}  // namespace qm
