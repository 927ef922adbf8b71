// The container's description of the accelerator a configuration stands for.
#include "base/stop.h"
#include "memory_map/quarn_maps.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "zek_program/zek_program.pb.h"

namespace quarn2_compiler_core::hw::config {

namespace {

namespace mmap = quarn2_compiler_core::hw::memory_map;

// as_quarn_hw requires io_size to be half of this, so only an io_size of 32 passes its assertion.
constexpr std::uint64_t kHostBusBytes = 64;
constexpr std::uint8_t kHpsWordShift = 6;  // 64-byte words
constexpr std::uint8_t kWordShift = 2;     // 4-byte words

// Every step down the memory maps below goes through this helper, with the chosen position first
// and 0 as the second part.
memory_map::MMIndex sub(std::uint64_t mm_ix) { return memory_map::MMIndex{mm_ix, 0}; }

// The accelerator id is always 0, and the start and end addresses are copied unchanged from the
// map region.
void fill_region(zek::program::AddrRegion* out, const memory_map::MMRegion& r, zek::program::AddrSpace space) {
  out->set_accelerator_id(0);
  out->set_start_addr(r.start_address());
  out->set_end_addr(r.end_address());
  out->set_addr_space(space);
}

// meta_ix 0 is the input adapter's "In", 1 the output adapter's "Out".
void fill_adapter(zek::program::VekAdapter* out, std::uint64_t meta_ix) {
  out->set_adapter_id(0);
  // The data FIFO region does not depend on meta_ix, so the input and output adapters get the same
  // region.
  fill_region(out->mutable_data_fifo(), mmap::HPS_MM.index(kHpsWordShift, sub(0)), zek::program::Hps);
  // Steps four levels down the extended map, taking position 0 at the first three levels and
  // meta_ix at the last.
  const auto meta =
      mmap::EXTENDED_MM.index(kWordShift, sub(0)).index(sub(0)).index(sub(0)).index(sub(meta_ix));
  fill_region(out->mutable_meta(), meta, zek::program::Config);
}

}  // namespace

zek::program::QuarnHw HwConfig::as_quarn_hw() const {
  base::assert_eq(kHostBusBytes, 2 * static_cast<std::uint64_t>(io_size), "IO size mismatch");
  zek::program::QuarnHw hw;
  hw.set_version(3);
  fill_adapter(hw.add_in_vek_adapters(), 0);
  fill_adapter(hw.add_out_vek_adapters(), 1);
  hw.set_row_parallelism(static_cast<std::uint32_t>(block_size));
  hw.set_hps_bus_bytes(static_cast<std::uint32_t>(kHostBusBytes));
  hw.set_num_cores(static_cast<std::uint32_t>(num_cores));
  // The extended base is the start of the config map's second region, and the page select is the
  // third region inside its first.
  hw.set_extended_base(mmap::CONFIG_MM.index(kWordShift, sub(1)).start_address());
  hw.set_page_select(mmap::CONFIG_MM.index(kWordShift, sub(0)).index(sub(2)).start_address());
  hw.set_page_bits(16);
  return hw;
}

}  // namespace quarn2_compiler_core::hw::config
