#include "quarn2_compiler_core/program/combining/combining.h"

#include <gtest/gtest.h>

#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::program::combining {
namespace {

TEST(Combining, Placeholder) { EXPECT_EQ(AccumLayout{}.ephemeral_start(), 0u); }

}  // namespace
}  // namespace quarn2_compiler_core::program::combining
