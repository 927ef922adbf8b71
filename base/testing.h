// Test helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/stop.h"

// Expects `body` to stop with a message containing `needle`.
#define EXPECT_STOP(body, needle)                                                       \
  do {                                                                                  \
    try {                                                                               \
      body;                                                                             \
      ADD_FAILURE() << "expected a stop containing: " << (needle);                      \
    } catch (const base::Stop& stop_) {                                                 \
      EXPECT_NE(stop_.message().find(needle), std::string::npos) << stop_.message();    \
    }                                                                                   \
  } while (0)
