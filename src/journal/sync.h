// sync.h: waiting for durability, for a remote write and for var_sync.
#ifndef VAR_JOURNAL_SYNC_H_
#define VAR_JOURNAL_SYNC_H_

// For a remote write that has run: 0 once it is as durable as the setting
// asks before an answer (with "always", its record and every one before it
// on disk), VAR_ERR_FILE when the journal cannot make it so; the peer then
// gets that code instead of its reply.
int AnswerWhenDurable();

#endif  // VAR_JOURNAL_SYNC_H_
