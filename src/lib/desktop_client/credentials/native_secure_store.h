#pragma once

// The interface lives in the native client library, below this one.
#include "native_client/secure_store.h"
