// feed_handlers.h: the remote procedures added after the eleven: the change
// feed (snapshot, changes, subscribe), batches, save, lock and unlock,
// describe and statistics. docs/protocol.md gives their requests and
// replies.
#ifndef VAR_REMOTE_FEED_HANDLERS_H_
#define VAR_REMOTE_FEED_HANDLERS_H_

// Registers them, after the eleven.
void RegisterFeedHandlers();

#endif  // VAR_REMOTE_FEED_HANDLERS_H_
