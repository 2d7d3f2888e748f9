// What test code includes besides the headers every file shares.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
