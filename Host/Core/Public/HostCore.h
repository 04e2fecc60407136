// The whole host core library: include this one header.
#pragma once

#include "CoreTypes.h"
#include "HostMemory.h"
#include "HostString.h"
#include "Containers.h"
#include "SharedPointer.h"
#include "Delegate.h"
#include "NameTypes.h"
#include "Logging.h"
