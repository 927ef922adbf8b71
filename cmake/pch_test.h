// Precompiled for every test: GoogleTest on top of the libraries' headers.
#pragma once

#include "pch_std.h"

#include <gtest/gtest.h>
