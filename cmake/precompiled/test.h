// The precompiled header of the test binaries and their helpers: the common
// one and GoogleTest with GoogleMock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common.h"
