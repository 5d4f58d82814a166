// handlers.h: the eleven remote procedures, each under the name of the
// exported function it mirrors.
#ifndef VAR_REMOTE_HANDLERS_H_
#define VAR_REMOTE_HANDLERS_H_

// Registers every handler with the remote-call library, in a fixed order:
// the eleven, then the extensions; nothing when the library or its
// registration function is missing.
// False when the remote-call library cannot serve.
bool RegisterRemoteHandlers();

#endif  // VAR_REMOTE_HANDLERS_H_
