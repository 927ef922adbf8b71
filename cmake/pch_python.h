// Precompiled for the Python module and its binding kit: Python's header
// comes first, as it must, then the libraries' headers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "pch_std.h"
