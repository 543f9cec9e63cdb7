#include "server/opcua/opcua_conversions.h"

#include <gtest/gtest.h>
