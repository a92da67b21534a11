// Strict JSON reading, in three parts:
//  - core/json_cursor.h: JsonCursor, the streaming reader (syntax, strings,
//    the memory budget);
//  - core/json_value.h: the value tree JsonValue, ParseJson, DecodeBudgetFor,
//    DecodeJson (and EqualFoldAscii, the key match);
//  - core/json_fields.h: FieldReader with the field-mapping rules (listed at
//    the top of that file), and the readers of the canonical form.
// This header includes all three.
#pragma once

#include "core/json_cursor.h"
#include "core/json_fields.h"
#include "core/json_value.h"
