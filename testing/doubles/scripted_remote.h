// scripted_remote.h: the test hooks of the scripted remote-call library.
//
// A test builds a request of param and string items, calls a registered
// procedure by name, and reads the reply items back. Pops take the request's
// items in order: a param slot takes the next item when it is a param of
// exactly the slot's length, a string slot the next string item of fewer than
// QUILLO_TEXT_MAX characters; anything else makes the pop answer
// kScriptPopMismatch.
#ifndef TESTING_DOUBLES_SCRIPTED_REMOTE_H_
#define TESTING_DOUBLES_SCRIPTED_REMOTE_H_

enum { kScriptPopMismatch = -7, kScriptNoProcedure = -8 };
enum { kScriptParam = 'P', kScriptString = 'S' };

extern "C" {
typedef void (*script_reset_fn)(void);
typedef void (*script_param_fn)(const void *data, int length);
typedef void (*script_string_fn)(const char *text);
typedef int (*script_call_fn)(const char *procedure);
typedef int (*script_count_fn)(void);
typedef int (*script_index_fn)(int index);
typedef const void *(*script_data_fn)(int index);
typedef const char *(*script_name_fn)(int index);
// Called after each registration with the number of handlers registered.
typedef void (*script_register_hook)(void *context, int registered);
typedef void (*script_on_register_fn)(script_register_hook hook, void *context);
}

#endif  // TESTING_DOUBLES_SCRIPTED_REMOTE_H_
