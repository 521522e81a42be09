/*
 * Every message the modules (and the stand-in host) can raise, word for
 * word, as the tests expect them. This is the tests' own copy: a module
 * whose text drifts fails its tests instead of carrying them along.
 *
 * The case table (tests/cases/calls.txt) names a message by its key; the
 * Octave runner reads this file with a pattern, so keep one entry a line:
 *     X(KEY, "text")
 */
#ifndef VORN_TEST_MESSAGES_H
#define VORN_TEST_MESSAGES_H

#define VORN_TEST_MESSAGES(X)                                                                      \
    X(MAP_USAGE, "Usage: tfce = vornmap(t, E, H [, calc_neg, faces])")                             \
    X(MAP_FIRST, "First argument must be a real single or double array.")                          \
    X(MAP_TOO_LARGE, "t must have at most 2147483647 elements.")                                   \
    X(MAP_VOLUME, "Volume input must have 3 dimensions (or pass faces).")                          \
    X(FACES_COLUMNS, "faces must be F x 3.")                                                       \
    X(FACES_NUMERIC, "faces must be a real numeric F x 3 array.")                                  \
    X(FACES_CLASS, "faces must be double, single, int16/uint16 or int32/uint32.")                  \
    X(FACES_TOO_MANY, "faces must have at most 357913941 rows.")                                   \
    X(FACES_VERTEX, "faces name a vertex that is not in the data.")                                \
    X(STACK_USAGE, "Usage: tfce = vornstack(T, E, H, calc_neg, geom [, n_threads])")               \
    X(STACK_CLASS, "T must be a real single or double matrix.")                                    \
    X(STACK_SHAPE, "T must be an N x B matrix, one map per column.")                               \
    X(STACK_TOO_LARGE, "T must have at most 2147483647 rows and columns.")                         \
    X(STACK_PRODUCT, "prod(geom) does not match the number of rows of T.")                         \
    X(STACK_GEOM, "geom must be [nx ny nz] or an F x 3 face list.")                                \
    X(FIT_USAGE, "Usage: ResSS = vornfit(Y, Beta, X [, n_threads])")                               \
    X(FIT_SINGLE, "Y and Beta must be single.")                                                    \
    X(FIT_DOUBLE, "X must be double.")                                                             \
    X(FIT_SPARSE, "X must be a full (not sparse) matrix.")                                         \
    X(FIT_TOO_LARGE, "Y must have at most 2147479552 rows and 2147483647 columns.")                \
    X(FIT_BETA_ROWS, "Beta must have as many rows as Y.")                                          \
    X(FIT_X_ROWS, "X must have as many rows as Y has columns.")                                    \
    X(FIT_X_COLS, "X must have as many columns as Beta.")                                          \
    X(NO_MEMORY, "Memory allocation error.")                                                       \
    X(WORKER_MEMORY, "Memory allocation error in worker thread.")                                  \
    X(MUTEX, "Mutex init failed.")                                                                 \
    X(HOST_OUT_OF_MEMORY, "Out of memory.")

/* TEST_MSG_MAP_USAGE, ...: one constant a message, named apart from the
 * modules' own MSG_ constants. */
#define VORN_TEST_MESSAGE_CONSTANT(key, text) static const char TEST_MSG_##key[] = text;
VORN_TEST_MESSAGES(VORN_TEST_MESSAGE_CONSTANT)
#undef VORN_TEST_MESSAGE_CONSTANT

/* The text of a message key ("MAP_USAGE"), or NULL for an unknown key. */
const char *test_message(const char *key);

#endif
