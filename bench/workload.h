// workload.h: the variables every benchmark works on, libvar and baseline
// alike, so that both sides hold exactly the same names and values.
//
// Variable i is named "v<i>". The types cycle through two integers, a real
// and a text, since hosts mix them and each takes a different path through
// parsing and formatting; every variable is persistent, so that a save
// rewrites every record's value text (the dearest case of a save).
#ifndef BENCH_WORKLOAD_H_
#define BENCH_WORKLOAD_H_

#include <cstdio>

#include "var.h"

namespace bench {

enum VariableKind { kFirstInteger, kSecondInteger, kReal, kText, kKindCount };

inline VariableKind KindOf(int index) { return static_cast<VariableKind>(index % kKindCount); }

inline var_info WorkloadRecord(int index) {
  var_info record = {};
  std::snprintf(record.name, sizeof record.name, "v%d", index);
  std::snprintf(record.desc, sizeof record.desc, "benchmark variable %d", index);
  switch (KindOf(index)) {
    case kReal: std::snprintf(record.initval, sizeof record.initval, "%d.25", index); break;
    case kText: std::snprintf(record.initval, sizeof record.initval, "text of %d", index); break;
    default: std::snprintf(record.initval, sizeof record.initval, "%d", index);
  }
  record.persist = 1;
  return record;
}

}  // namespace bench

#endif  // BENCH_WORKLOAD_H_
