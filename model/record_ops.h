#pragma once
// The record operations: reads (record_reads.h), single writes (record_writes.h), and the
// operations over a run of rows with insert in batches (grouped_record_ops.h).

#include "model/grouped_record_ops.h"
#include "model/record_reads.h"
#include "model/record_writes.h"
