#pragma once
// Everything a component needs: descriptors, Field members, the writer and the reader.

#include "velmora/serialization/Field.h"
#include "velmora/serialization/Reader.h"
#include "velmora/serialization/Registry.h"
#include "velmora/serialization/Types.h"
#include "velmora/serialization/Writer.h"
