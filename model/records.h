#pragma once
// Everything the stages need of the record model: the twelve record types and the operations.

#include "model/catalogue_records.h"
#include "model/family_records.h"
#include "model/member_records.h"
#include "model/record_ops.h"
