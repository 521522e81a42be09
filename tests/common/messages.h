/*
 * Every message the modules (and the stand-in host) can raise, word for
 * word, as the tests expect them. This is the tests' own copy: a module
 * whose text drifts fails its tests instead of carrying them along.
 *
 * The case table (tests/cases/calls.txt) names a message by its key; the
 * Octave and Python runners read this file with a pattern, so keep one
 * entry a line:
 *     X(KEY, "text")
 * A message that names a number or a word of the call is a template: each
 * %d and %s in turn takes the next word after the key in the case line
 * ("error PERM_ZERO_CONTRAST 2 2"), as written; the runners fill it alike.
 */
#ifndef VORN_TEST_MESSAGES_H
#define VORN_TEST_MESSAGES_H

/* clang-format off */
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
    X(PERM_USAGE, "Usage: res = vornperm(Y, X, C, geom [, opts])")                                 \
    X(PERM_Y, "Y must be a real single or double V x N matrix, one map per column.")               \
    X(PERM_X, "X must be a real double N x P matrix, one row per column of Y.")                    \
    X(PERM_C, "C must be a real double K x P matrix, one contrast per row, with as many columns as X.") \
    X(PERM_C_ROWS, "C must have at least one row.")                                                \
    X(PERM_ZERO_CONTRAST, "Contrast %d (row %d of C) is all zeros.")                               \
    X(PERM_NOT_ESTIMABLE, "Contrast %d (row %d of C) is not estimable from the design X.")         \
    X(PERM_DOF, "The design leaves no degrees of freedom: Y must have more columns than the rank of X.") \
    X(PERM_X_FINITE, "X must hold finite values only.")                                            \
    X(PERM_PRODUCT, "prod(geom) does not match the number of rows of Y.")                          \
    X(PERM_GEOM, "geom must be grid sizes [nx ny nz], an F x 3 face list or a V x V sparse adjacency matrix.") \
    X(PERM_GRAPH_SIZE, "The adjacency matrix must be V x V, V being the number of rows of Y.")     \
    X(PERM_GRAPH_SYMMETRIC, "The adjacency matrix must be symmetric.")                             \
    X(PERM_OPTS, "opts must be a struct with one element.")                                        \
    X(PERM_UNKNOWN, "opts.%s is not an option of vornperm (see help vornperm).")          \
    X(PERM_N_PERM, "opts.n_perm must be a whole number from 1 to 2147483647.")                     \
    X(PERM_SCHEME, "opts.scheme must be 'flip', 'perm' or 'both'.")                                \
    X(PERM_E, "opts.E must be a finite real number.")                                              \
    X(PERM_H, "opts.H must be a finite real number.")                                              \
    X(PERM_TAIL, "opts.tail must be 0, 1 or -1.")                                                  \
    X(PERM_MASK, "opts.mask must be a V x 1 logical vector, V being the number of rows of Y.")     \
    X(PERM_SEED, "opts.seed must be a whole number from 0 to 2^64 - 1 (above 2^53, of an integer type).") \
    X(PERM_PERMS_SHAPE, "opts.perms must be [first last], two whole numbers.")                     \
    X(PERM_PERMS_ORDER, "opts.perms must be [first last], two whole numbers with 1 <= first <= last.") \
    X(PERM_PERMS_BEYOND, "opts.perms must be [first last] with 1 <= first <= last <= %d, the number of rearrangements.") \
    X(PERM_THREADS, "opts.n_threads must be a whole number from 1 to 256.")                        \
    X(PERM_PROGRESS, "opts.progress must be true or false.")                                       \
    X(PERM_BLOCKS, "opts.blocks must be an N x L matrix of whole numbers, one row per column of Y.") \
    X(PERM_WHOLE_BLOCK, "opts.whole_block must be true or false.")                                 \
    X(PERM_ACCEL, "opts.accel must be 'none' or 'tail'.")                                          \
    X(PERM_SAVE_REARRANGEMENTS, "opts.save_rearrangements must be true or false.")                 \
    X(PERM_SAVE_TOO_MANY, "opts.save_rearrangements would keep a table of N x n_perm = %d x %d numbers, more than 134217728 (1 GiB of doubles); ask for fewer rearrangements or do not save them.")                                  \
    X(PERM_VG, "opts.vg must be 'auto' or N group labels (whole numbers), one per column of Y.")   \
    X(PERM_FTESTS, "opts.ftests must be a J x K matrix of zeros and ones, one F-test per row, one column per contrast.") \
    X(PERM_FTEST_EMPTY, "F-test %d (row %d of opts.ftests) selects no contrast.")                 \
    X(PERM_WHOLE_BLOCK_ALONE, "opts.whole_block needs opts.blocks.")                               \
    X(PERM_X_ROWS, "X must be a real double N x P matrix, one row per column of Y: Y has %d %s, X has %d %s.") \
    X(PERM_X_ROWS_TRANSPOSED, "X must be a real double N x P matrix, one row per column of Y: Y has %d %s, X has %d %s, as many as Y has rows (Y must be V x N, one map per column: transpose it).") \
    X(PERM_C_COLUMNS, "C must be a real double K x P matrix, one contrast per row, with as many columns as X: X has %d %s, C has %d %s.") \
    X(PERM_PRODUCT_SIZES, "prod(geom) does not match the number of rows of Y: geom is %d x %d x %d, which is %d, Y has %d %s.") \
    X(PERM_GRAPH_SIZES, "The adjacency matrix must be V x V, V being the number of rows of Y: it is %d x %d, Y has %d %s.") \
    X(PERM_MASK_SIZE, "opts.mask must be a V x 1 logical vector, V being the number of rows of Y: it is %d x %d, Y has %d %s.") \
    X(PERM_BLOCKS_ROWS, "opts.blocks must be an N x L matrix of whole numbers, one row per column of Y: it has %d %s, Y has %d %s.") \
    X(PERM_VG_COUNT, "opts.vg must be 'auto' or N group labels (whole numbers), one per column of Y: it is %d x %d, Y has %d %s.") \
    X(PERM_FTESTS_COLUMNS, "opts.ftests must be a J x K matrix of zeros and ones, one F-test per row, one column per contrast: it has %d %s, C has %d %s.") \
    X(PERM_FACES_ZERO, "faces name vertex 0, but vertex numbers are 1-based in MATLAB and Octave (1 to %d, the rows of Y): add 1 to a 0-based face list.") \
    X(PERM_FACES_BEYOND, "faces name vertex %d, but Y has %d %s, one per vertex.")                 \
    X(PERM_VG_AUTO_ALONE, "opts.vg 'auto' derives the variance groups from opts.blocks, which is not given.") \
    X(PERM_CORRECT_CONTRASTS, "opts.correct_contrasts must be true or false.")                     \
    X(PERM_CLUSTER_THRESHOLD, "opts.cluster_threshold must be a positive number (a value of the statistic, oriented by the tail) or 'p=' and a p-value between 0 and 1, such as 'p=0.001'.") \
    X(PERM_CLUSTER_P_VG, "opts.cluster_threshold 'p=...' reads the threshold from the t or F distribution, which v and G (variance groups) do not follow; give a value of the statistic instead.") \
    X(PERM_CONNECTIVITY, "opts.connectivity must be 6, 18 or 26.")                                 \
    X(PERM_CONNECTIVITY_MESH, "opts.connectivity is for grids: a mesh or graph is connected by its own edges, so it must be left at 26.") \
    X(MERGE_USAGE, "Usage: res = vornperm_merge(parts)")                                           \
    X(MERGE_PARTS, "parts must be a cell array of vornperm results.")                              \
    X(MERGE_NOT_RESULT, "parts{%d} is not a vornperm result: a field is missing or has the wrong class or size.") \
    X(NO_MEMORY, "Memory allocation error.")                                                       \
    X(WORKER_MEMORY, "Memory allocation error in worker thread.")                                  \
    X(MUTEX, "Mutex init failed.")                                                                 \
    X(HOST_OUT_OF_MEMORY, "Out of memory.")
/* clang-format on */

/* TEST_MSG_MAP_USAGE, ...: one constant a message, named apart from the
 * modules' own MSG_ constants. */
#define VORN_TEST_MESSAGE_CONSTANT(key, text) static const char TEST_MSG_##key[] = text;
/* The list is expanded here with the constant macro as X, so an entry added to the list gets its
   constant with no second edit, and a key used twice stops the build as a redefinition. X(MUTEX,
   "Mutex init failed.") becomes static const char TEST_MSG_MUTEX[] = "Mutex init failed."; an
   array whose sizeof is 19, the 18 characters and the closing null. The macro supplies each
   semicolon, so none follows this line. Being static, the arrays are separate in every source file
   that includes the header, so compare the text, not the addresses. Templates keep their %d and %s
   unfilled. */
VORN_TEST_MESSAGES(VORN_TEST_MESSAGE_CONSTANT)
#undef VORN_TEST_MESSAGE_CONSTANT

/* The text of a message key ("MAP_USAGE"), or NULL for an unknown key. */
const char *test_message(const char *key);

#endif
