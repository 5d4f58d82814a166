// sync.h: waiting for durability, for a remote write and for var_sync.
#ifndef VAR_JOURNAL_SYNC_H_
#define VAR_JOURNAL_SYNC_H_

class DurableWaiter;

// Whether a remote write that has run must wait before it is answered:
// with "always", while its record or one before it is not on disk yet.
bool WriteAwaitsDisk();

// For a remote write that has run: 0 once it is as durable as the setting
// asks before an answer (with "always", its record and every one before it
// on disk), VAR_ERR_FILE when the journal cannot make it so; the peer then
// gets that code instead of its reply. Waits on the calling thread.
int AnswerWhenDurable();

// The same without waiting: the journal tells `waiter` later, from its
// commit thread. False when it cannot, and the caller waits with
// AnswerWhenDurable.
bool AnswerLaterWhenDurable(DurableWaiter *waiter);

#endif  // VAR_JOURNAL_SYNC_H_
