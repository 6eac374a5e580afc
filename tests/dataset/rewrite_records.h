// A walk over a table that rewrites every record, for the dataset tests
// that cannot reach the utility (whose run writes only what changes): every
// record edited, each text and memo field read transliterated and written
// back as read (a null value left alone), then posted.
#ifndef QB_TESTS_DATASET_REWRITE_RECORDS_H_
#define QB_TESTS_DATASET_REWRITE_RECORDS_H_

#include "dataset/table.h"

namespace qbtest {

// Walks the open |table| from its first record to its end as above.
void RewriteEveryRecord(TTable& table);

}  // namespace qbtest

#endif  // QB_TESTS_DATASET_REWRITE_RECORDS_H_
