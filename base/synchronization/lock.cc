#include "base/synchronization/lock.h"
