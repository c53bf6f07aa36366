#pragma once
// Everything a component needs: descriptors, Field members, the writer and the reader.

#include "serialization/Field.h"
#include "serialization/Reader.h"
#include "serialization/Registry.h"
#include "serialization/Types.h"
#include "serialization/Writer.h"
