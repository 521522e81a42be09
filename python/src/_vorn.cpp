/*
 * vorn._vorn: the engine, vornstack's column worker and vornfit's row kernel
 * for Python, over the CPython and NumPy C APIs.
 *
 * The functions here are the package's private layer: the Python module
 * (vorn/_api.py) shapes the user's arguments and raises the modules'
 * messages; these functions take arrays already in the layout they need and
 * still check every argument they are given, so that no call from Python,
 * however wrong, reads out of bounds. The interpreter lock is released while
 * the engine runs; nothing in here calls Python then.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <stdlib.h>
#include <string.h>

#include "batch.h"
#include "engine.h"
#include "fit_rows.h"
#include "threads.h"

static const char MSG_NO_MEMORY[] = "Memory allocation error.";
static const char MSG_WORKER[] = "Memory allocation error in worker thread.";
static const char MSG_MUTEX[] = "Mutex init failed.";
static const char MSG_BAD_VERTEX[] = "faces name a vertex that is not in the data.";
static const char GEOMETRY_CAPSULE[] = "vorn._vorn.Geometry";

/* ------------------------------------------------------------------ */
/* Geometry: one Neighbourhood and the arrays it points into           */
/* ------------------------------------------------------------------ */

/* Owned by a capsule, so that one geometry serves any number of calls. The
 * mesh arrays are malloc'd here and freed by the capsule's destructor. */
struct Geometry {
    Neighbourhood nbhd;
    int32_t n_elements;
    int32_t *offsets;
    int32_t *list;
    int32_t *rows;
};

static void geometry_free(Geometry *g)
{
    if (g == NULL) return;
    free(g->offsets);
    free(g->list);
    free(g->rows);
    free(g);
}

static void geometry_capsule_destructor(PyObject *capsule)
{
    geometry_free((Geometry *)PyCapsule_GetPointer(capsule, GEOMETRY_CAPSULE));
}

static PyObject *wrap_geometry(Geometry *g)
{
    PyObject *capsule = PyCapsule_New(g, GEOMETRY_CAPSULE, geometry_capsule_destructor);
    if (capsule == NULL) geometry_free(g);
    return capsule;
}

static const Geometry *geometry_of(PyObject *capsule)
{
    if (!PyCapsule_IsValid(capsule, GEOMETRY_CAPSULE)) {
        PyErr_SetString(PyExc_TypeError, "geom must be a geometry made by vorn._vorn.");
        return NULL;
    }
    return (const Geometry *)PyCapsule_GetPointer(capsule, GEOMETRY_CAPSULE);
}

/* Lays out the rows of a mesh whose lists are in g, and fills its
 * Neighbourhood. Returns 0 when the rows cannot be had. */
static int32_t finish_mesh(Geometry *g)
{
    const int32_t N = g->n_elements;
    if (N > 0) {
        g->rows = (int32_t *)malloc((size_t)MESH_ROW * (size_t)N * sizeof(int32_t));
        if (g->rows == NULL) return 0;
        fill_mesh_rows(g->offsets, g->list, N, g->rows);
    }
    g->nbhd.is_mesh = 1;
    g->nbhd.adj_offsets = g->offsets;
    g->nbhd.adj_list = g->list;
    g->nbhd.mesh_rows = g->rows;
    return 1;
}

static int32_t read_count(PyObject *obj, int32_t *value)
{
    const long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) return 0;
    if (v < 0 || v > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "a size must lie in [0, 2147483647].");
        return 0;
    }
    *value = (int32_t)v;
    return 1;
}

/* grid(nx, ny, nz): a volume whose voxels connect to their 26 neighbours;
 * element x + nx * (y + ny * z). */
static PyObject *py_grid(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *sx, *sy, *sz;
    if (!PyArg_ParseTuple(args, "OOO:grid", &sx, &sy, &sz)) return NULL;
    int32_t nx, ny, nz;
    if (!read_count(sx, &nx) || !read_count(sy, &ny) || !read_count(sz, &nz)) return NULL;
    if ((int64_t)nx * ny * nz > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "a grid must have at most 2147483647 elements.");
        return NULL;
    }
    Geometry *g = (Geometry *)calloc(1, sizeof *g);
    if (g == NULL) return PyErr_NoMemory();
    g->n_elements = nx * ny * nz;
    g->nbhd.is_mesh = 0;
    g->nbhd.nx = nx;
    g->nbhd.ny = ny;
    g->nbhd.nz = nz;
    return wrap_geometry(g);
}

/* Converts one 0-based vertex number to the 1-based int32 that
 * build_adjacency checks; numbers with no such value become
 * FACE_INVALID_VERTEX, which it rejects. */
template <typename T> static int32_t one_based(T v)
{
    const double d = (double)v;
    if (!(d >= -1.0 && d < 2147483647.0)) return FACE_INVALID_VERTEX;
    return (int32_t)d + 1;
}

template <> int32_t one_based<int64_t>(int64_t v)
{
    return v >= -1 && v < INT32_MAX ? (int32_t)(v + 1) : FACE_INVALID_VERTEX;
}

template <> int32_t one_based<uint64_t>(uint64_t v)
{
    return v < (uint64_t)INT32_MAX ? (int32_t)(v + 1) : FACE_INVALID_VERTEX;
}

/* Floating vertex numbers truncate toward zero, as the modules truncate
 * theirs: -0.5 names vertex 0. */
template <> int32_t one_based<double>(double v)
{
    if (!(v > -2.0 && v < 2147483647.0)) return FACE_INVALID_VERTEX;
    const int32_t k = (int32_t)v;
    return k < 0 ? FACE_INVALID_VERTEX : k + 1;
}

template <> int32_t one_based<float>(float v) { return one_based<double>((double)v); }

/* Reads an F x 3 array of any layout into 3F int32 entries in column order
 * (the three corners of face j at j, F + j, 2F + j), 1-based. */
template <typename T> static void gather_faces(PyArrayObject *faces, int32_t F, int32_t *dst)
{
    const char *base = (const char *)PyArray_DATA(faces);
    const npy_intp s0 = PyArray_STRIDE(faces, 0);
    const npy_intp s1 = PyArray_STRIDE(faces, 1);
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t j = 0; j < F; ++j) {
            T v;
            memcpy(&v, base + (npy_intp)j * s0 + (npy_intp)c * s1, sizeof v);
            dst[(int64_t)c * F + j] = one_based<T>(v);
        }
}

/* mesh_from_faces(faces, n): faces an F x 3 integer or floating array of
 * 0-based vertex numbers in [0, n). */
static PyObject *py_mesh_from_faces(PyObject *self, PyObject *args)
{
    (void)self;
    PyArrayObject *faces;
    PyObject *count;
    if (!PyArg_ParseTuple(args, "O!O:mesh_from_faces", &PyArray_Type, &faces, &count)) return NULL;
    int32_t N;
    if (!read_count(count, &N)) return NULL;
    if (PyArray_NDIM(faces) != 2 || PyArray_DIM(faces, 1) != 3) {
        PyErr_SetString(PyExc_ValueError, "faces must be F x 3.");
        return NULL;
    }
    if (PyArray_DIM(faces, 0) > MAX_FACES) {
        PyErr_SetString(PyExc_ValueError, "faces must have at most 357913941 rows.");
        return NULL;
    }
    const int32_t F = (int32_t)PyArray_DIM(faces, 0);
    const int type = PyArray_TYPE(faces);
    if (!PyTypeNum_ISINTEGER(type) && type != NPY_FLOAT && type != NPY_DOUBLE) {
        PyErr_SetString(PyExc_TypeError, "faces must be a real numeric F x 3 array.");
        return NULL;
    }
    int32_t *face_array = NULL;
    if (F > 0) {
        face_array = (int32_t *)malloc((size_t)3 * (size_t)F * sizeof(int32_t));
        if (face_array == NULL) return PyErr_NoMemory();
    }
    switch (PyArray_ITEMSIZE(faces) * 16 + (PyTypeNum_ISUNSIGNED(type) ? 1 : 0) +
            (PyTypeNum_ISFLOAT(type) ? 2 : 0)) {
    case 16: gather_faces<int8_t>(faces, F, face_array); break;
    case 17: gather_faces<uint8_t>(faces, F, face_array); break;
    case 32: gather_faces<int16_t>(faces, F, face_array); break;
    case 33: gather_faces<uint16_t>(faces, F, face_array); break;
    case 64: gather_faces<int32_t>(faces, F, face_array); break;
    case 65: gather_faces<uint32_t>(faces, F, face_array); break;
    case 66: gather_faces<float>(faces, F, face_array); break;
    case 128: gather_faces<int64_t>(faces, F, face_array); break;
    case 129: gather_faces<uint64_t>(faces, F, face_array); break;
    case 130: gather_faces<double>(faces, F, face_array); break;
    default:
        free(face_array);
        PyErr_SetString(PyExc_TypeError, "faces must be a real numeric F x 3 array.");
        return NULL;
    }
    Geometry *g = (Geometry *)calloc(1, sizeof *g);
    if (g == NULL) {
        free(face_array);
        return PyErr_NoMemory();
    }
    g->n_elements = N;
    int32_t result;
    Py_BEGIN_ALLOW_THREADS result = build_adjacency(face_array, F, N, &g->offsets, &g->list);
    Py_END_ALLOW_THREADS free(face_array);
    if (result != ADJ_OK) {
        geometry_free(g);
        if (result == ADJ_NO_MEMORY) return PyErr_NoMemory();
        PyErr_SetString(PyExc_ValueError, MSG_BAD_VERTEX);
        return NULL;
    }
    if (!finish_mesh(g)) {
        geometry_free(g);
        return PyErr_NoMemory();
    }
    return wrap_geometry(g);
}

/* mesh_from_csr(indptr, indices, n): the lists of a compressed sparse row
 * matrix (int32, C-contiguous), copied. */
static PyObject *py_mesh_from_csr(PyObject *self, PyObject *args)
{
    (void)self;
    PyArrayObject *indptr, *indices;
    PyObject *count;
    if (!PyArg_ParseTuple(args, "O!O!O:mesh_from_csr", &PyArray_Type, &indptr, &PyArray_Type,
                          &indices, &count))
        return NULL;
    int32_t N;
    if (!read_count(count, &N)) return NULL;
    if (PyArray_TYPE(indptr) != NPY_INT32 || PyArray_TYPE(indices) != NPY_INT32 ||
        PyArray_NDIM(indptr) != 1 || PyArray_NDIM(indices) != 1 ||
        !PyArray_IS_C_CONTIGUOUS(indptr) || !PyArray_IS_C_CONTIGUOUS(indices) ||
        PyArray_DIM(indptr, 0) != (npy_intp)N + 1) {
        PyErr_SetString(PyExc_ValueError,
                        "indptr (n + 1) and indices must be contiguous int32 vectors.");
        return NULL;
    }
    const int32_t *ptr = (const int32_t *)PyArray_DATA(indptr);
    const int32_t *idx = (const int32_t *)PyArray_DATA(indices);
    const npy_intp nnz = PyArray_DIM(indices, 0);
    if (ptr[0] != 0 || (npy_intp)ptr[N] != nnz) {
        PyErr_SetString(PyExc_ValueError, "indptr must run from 0 to the number of indices.");
        return NULL;
    }
    for (int32_t p = 0; p < N; ++p)
        if (ptr[p + 1] < ptr[p]) {
            PyErr_SetString(PyExc_ValueError, "indptr must not decrease.");
            return NULL;
        }
    for (npy_intp k = 0; k < nnz; ++k)
        if (idx[k] < 0 || idx[k] >= N) {
            PyErr_SetString(PyExc_ValueError, MSG_BAD_VERTEX);
            return NULL;
        }
    Geometry *g = (Geometry *)calloc(1, sizeof *g);
    if (g == NULL) return PyErr_NoMemory();
    g->n_elements = N;
    g->offsets = (int32_t *)malloc(((size_t)N + 1) * sizeof(int32_t));
    g->list = (int32_t *)malloc(((size_t)nnz + 1) * sizeof(int32_t));
    if (g->offsets == NULL || g->list == NULL) {
        geometry_free(g);
        return PyErr_NoMemory();
    }
    memcpy(g->offsets, ptr, ((size_t)N + 1) * sizeof(int32_t));
    if (nnz > 0) memcpy(g->list, idx, (size_t)nnz * sizeof(int32_t));
    if (!finish_mesh(g)) {
        geometry_free(g);
        return PyErr_NoMemory();
    }
    return wrap_geometry(g);
}

/* geometry_info(geom) -> (kind, n, nx, ny, nz): kind 0 grid, 1 mesh. */
static PyObject *py_geometry_info(PyObject *self, PyObject *arg)
{
    (void)self;
    const Geometry *g = geometry_of(arg);
    if (g == NULL) return NULL;
    return Py_BuildValue("iiiii", g->nbhd.is_mesh, g->n_elements, g->nbhd.nx, g->nbhd.ny,
                         g->nbhd.nz);
}

/* geometry_lists(geom) -> (indptr, indices) copies of a mesh's lists. */
static PyObject *py_geometry_lists(PyObject *self, PyObject *arg)
{
    (void)self;
    const Geometry *g = geometry_of(arg);
    if (g == NULL) return NULL;
    if (!g->nbhd.is_mesh) {
        PyErr_SetString(PyExc_ValueError, "a grid has no lists.");
        return NULL;
    }
    const int32_t N = g->n_elements;
    npy_intp n_ptr = (npy_intp)N + 1;
    npy_intp nnz = g->offsets[N];
    PyArrayObject *ptr = (PyArrayObject *)PyArray_SimpleNew(1, &n_ptr, NPY_INT32);
    if (ptr == NULL) return NULL;
    PyArrayObject *idx = (PyArrayObject *)PyArray_SimpleNew(1, &nnz, NPY_INT32);
    if (idx == NULL) {
        Py_DECREF(ptr);
        return NULL;
    }
    memcpy(PyArray_DATA(ptr), g->offsets, (size_t)n_ptr * sizeof(int32_t));
    if (nnz > 0) memcpy(PyArray_DATA(idx), g->list, (size_t)nnz * sizeof(int32_t));
    return Py_BuildValue("NN", ptr, idx);
}

/* ------------------------------------------------------------------ */
/* Argument helpers                                                    */
/* ------------------------------------------------------------------ */

/* A float32 or float64 array, contiguous in the order its caller asked for
 * (fortran != 0: column order), of at most INT32_MAX elements per axis. */
static int32_t is_float_array(PyArrayObject *a, int32_t fortran)
{
    const int type = PyArray_TYPE(a);
    if (type != NPY_FLOAT && type != NPY_DOUBLE) return 0;
    if (!PyArray_ISALIGNED(a) || PyArray_ISBYTESWAPPED(a)) return 0;
    return fortran ? PyArray_IS_F_CONTIGUOUS(a) : PyArray_IS_C_CONTIGUOUS(a);
}

static int32_t read_threads(PyObject *obj, int32_t *value)
{
    const long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) return 0;
    *value = v < 1 ? 1 : v > MAX_WORKERS ? MAX_WORKERS : (int32_t)v;
    return 1;
}

/* ------------------------------------------------------------------ */
/* tfce: one map, both signs on two threads                            */
/* ------------------------------------------------------------------ */

/* One pass, as vornmap runs it: a float output, or a double one that holds
 * floats widened exactly. */
struct PassJob {
    Workspace ws;
    const float *values;
    float *out;
    double *out_double;
    const Neighbourhood *nbhd;
    double E;
    double H;
    double sign;
};

static void *pass_thread(void *arg)
{
    PassJob *job = (PassJob *)arg;
    if (job->out_double != NULL)
        maxtree_pass_widened(&job->ws, job->values, job->out_double, job->nbhd, job->E, job->H,
                             job->sign);
    else
        maxtree_pass(&job->ws, job->values, job->out, job->nbhd, job->E, job->H, job->sign);
    return NULL;
}

/* Runs vornmap's computation on a contiguous map of n elements into a zeroed
 * output of the same type. Returns 0 when a Workspace cannot be had. */
static int32_t run_map(const void *data, int is_double, void *out, int32_t n,
                       const Neighbourhood *nbhd, double E, double H, int32_t calc_neg)
{
    PassJob pos, neg;
    memset(&pos, 0, sizeof pos);
    memset(&neg, 0, sizeof neg);
    if (!ws_alloc(&pos.ws, n) || (calc_neg && !ws_alloc(&neg.ws, n))) {
        ws_free(&pos.ws);
        ws_free(&neg.ws);
        return 0;
    }
    const float *values;
    if (is_double) {
        narrow_to_float((const double *)data, pos.ws.neg_values, n);
        values = pos.ws.neg_values;
        pos.out_double = (double *)out;
    } else {
        values = (const float *)data;
        pos.out = (float *)out;
    }
    pos.values = values;
    pos.nbhd = nbhd;
    pos.E = E;
    pos.H = H;
    pos.sign = 1.0;
    if (!calc_neg) {
        pass_thread(&pos);
    } else {
        negate_map(values, neg.ws.neg_values, n);
        neg.values = neg.ws.neg_values;
        neg.out = pos.out;
        neg.out_double = pos.out_double;
        neg.nbhd = nbhd;
        neg.E = E;
        neg.H = H;
        neg.sign = -1.0;
        /* The two passes write disjoint elements of the output. */
        Thread thread;
        const int32_t started = thread_create(&thread, pass_thread, &neg) == 0;
        pass_thread(&pos);
        if (started)
            thread_join(thread);
        else
            pass_thread(&neg);
    }
    ws_free(&pos.ws);
    ws_free(&neg.ws);
    return 1;
}

/* tfce(t, E, H, calc_neg, geom): t a C-contiguous float32/float64 array
 * whose element count is the geometry's; returns a new array of t's shape
 * and type. */
static PyObject *py_tfce(PyObject *self, PyObject *args)
{
    (void)self;
    PyArrayObject *t;
    double E, H;
    int calc_neg;
    PyObject *geom;
    if (!PyArg_ParseTuple(args, "O!ddpO:tfce", &PyArray_Type, &t, &E, &H, &calc_neg, &geom))
        return NULL;
    const Geometry *g = geometry_of(geom);
    if (g == NULL) return NULL;
    if (!is_float_array(t, 0)) {
        PyErr_SetString(PyExc_TypeError, "t must be a C-contiguous float32 or float64 array.");
        return NULL;
    }
    if (PyArray_SIZE(t) != (npy_intp)g->n_elements) {
        PyErr_SetString(PyExc_ValueError, "t and the geometry differ in their element count.");
        return NULL;
    }
    const int is_double = PyArray_TYPE(t) == NPY_DOUBLE;
    PyArrayObject *out =
        (PyArrayObject *)PyArray_ZEROS(PyArray_NDIM(t), PyArray_DIMS(t), PyArray_TYPE(t), 0);
    if (out == NULL) return NULL;
    int32_t ok;
    Py_BEGIN_ALLOW_THREADS ok = run_map(PyArray_DATA(t), is_double, PyArray_DATA(out),
                                        g->n_elements, &g->nbhd, E, H, calc_neg);
    Py_END_ALLOW_THREADS if (!ok)
    {
        Py_DECREF(out);
        PyErr_SetString(PyExc_MemoryError, MSG_NO_MEMORY);
        return NULL;
    }
    return (PyObject *)out;
}

/* ------------------------------------------------------------------ */
/* tfce_stack: the columns of an N x B matrix, vornstack's worker      */
/* ------------------------------------------------------------------ */

/* tfce_stack(T, E, H, calc_neg, geom, n_threads): T an N x B Fortran-
 * contiguous float32/float64 matrix; returns the N x B Fortran-ordered
 * TFCE of its columns, of T's type. */
static PyObject *py_tfce_stack(PyObject *self, PyObject *args)
{
    (void)self;
    PyArrayObject *T;
    double E, H;
    int calc_neg;
    PyObject *geom, *threads_obj;
    if (!PyArg_ParseTuple(args, "O!ddpOO:tfce_stack", &PyArray_Type, &T, &E, &H, &calc_neg, &geom,
                          &threads_obj))
        return NULL;
    const Geometry *g = geometry_of(geom);
    if (g == NULL) return NULL;
    if (PyArray_NDIM(T) != 2 || !is_float_array(T, 1)) {
        PyErr_SetString(PyExc_TypeError,
                        "T must be a Fortran-contiguous float32 or float64 N x B matrix.");
        return NULL;
    }
    if (PyArray_DIM(T, 0) != (npy_intp)g->n_elements || PyArray_DIM(T, 1) > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "T's rows and the geometry differ in number.");
        return NULL;
    }
    int32_t requested;
    if (!read_threads(threads_obj, &requested)) return NULL;
    const int32_t N = g->n_elements;
    const int32_t B = (int32_t)PyArray_DIM(T, 1);
    const int32_t W = requested < B ? requested : B;
    const int is_double = PyArray_TYPE(T) == NPY_DOUBLE;
    PyArrayObject *out =
        (PyArrayObject *)PyArray_EMPTY(2, PyArray_DIMS(T), PyArray_TYPE(T), /*fortran*/ 1);
    if (out == NULL) return NULL;

    int32_t next_col = 0;
    Mutex lock;
    if (mutex_init(&lock) != 0) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, MSG_MUTEX);
        return NULL;
    }
    /* Each record is a few dozen bytes; 256 of them and the thread slots
     * stay on the heap rather than the interpreter thread's stack. */
    BatchArgs *records = (BatchArgs *)calloc(MAX_WORKERS + 1, sizeof(BatchArgs));
    Thread *threads = (Thread *)calloc(MAX_WORKERS, sizeof(Thread));
    if (records == NULL || threads == NULL) {
        free(records);
        free(threads);
        mutex_destroy(&lock);
        Py_DECREF(out);
        return PyErr_NoMemory();
    }
    for (int32_t i = 0; i < W; ++i) {
        BatchArgs *r = &records[i];
        r->values = is_double ? NULL : (const float *)PyArray_DATA(T);
        r->out = is_double ? NULL : (float *)PyArray_DATA(out);
        r->values_double = is_double ? (const double *)PyArray_DATA(T) : NULL;
        r->out_double = is_double ? (double *)PyArray_DATA(out) : NULL;
        r->N = N;
        r->B = B;
        r->nbhd = &g->nbhd;
        r->E = E;
        r->H = H;
        r->calc_neg = calc_neg;
        r->next_col = &next_col;
        r->lock = &lock;
        r->ok = 1;
    }
    int32_t ok = 1;
    if (W > 0) {
        BatchArgs *own = &records[MAX_WORKERS];
        *own = records[0];
        Py_BEGIN_ALLOW_THREADS if (run_pool(threads, W, batch_thread, (char *)records,
                                            sizeof records[0], own)) ok = own->ok;
        Py_END_ALLOW_THREADS for (int32_t i = 0; i < W; ++i) ok &= records[i].ok;
    }
    mutex_destroy(&lock);
    free(records);
    free(threads);
    if (!ok) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_MemoryError, MSG_WORKER);
        return NULL;
    }
    return (PyObject *)out;
}

/* ------------------------------------------------------------------ */
/* fit_rss: vornfit's residual sums of squares                         */
/* ------------------------------------------------------------------ */

struct FitWorker {
    FitProblem problem;
    int32_t wide;
    int32_t *next_block;
    Mutex *lock;
    int32_t n_blocks;
};

static void *fit_worker(void *arg)
{
    const FitWorker *a = (const FitWorker *)arg;
    for (;;) {
        const int32_t b = claim_unit(a->lock, a->next_block, a->n_blocks);
        if (b >= a->n_blocks) return NULL;
        const int32_t r0 = FIT_BLOCK_ROWS * b;
        const int32_t M = a->problem.n_rows;
        const int32_t r1 = M - r0 < FIT_BLOCK_ROWS ? M : r0 + FIT_BLOCK_ROWS;
        fit_rows(&a->problem, r0, r1 - r0, a->wide);
    }
}

/* fit_rss(Y, Beta, X, n_threads): Y (M x N) and Beta (M x P) float32, X
 * (N x P) float64, all Fortran-contiguous; returns ResSS, M float64. */
static PyObject *py_fit_rss(PyObject *self, PyObject *args)
{
    (void)self;
    PyArrayObject *Y, *Beta, *X;
    PyObject *threads_obj;
    if (!PyArg_ParseTuple(args, "O!O!O!O:fit_rss", &PyArray_Type, &Y, &PyArray_Type, &Beta,
                          &PyArray_Type, &X, &threads_obj))
        return NULL;
    if (PyArray_NDIM(Y) != 2 || PyArray_NDIM(Beta) != 2 || PyArray_NDIM(X) != 2 ||
        PyArray_TYPE(Y) != NPY_FLOAT || PyArray_TYPE(Beta) != NPY_FLOAT ||
        PyArray_TYPE(X) != NPY_DOUBLE || !is_float_array(Y, 1) || !is_float_array(Beta, 1) ||
        !is_float_array(X, 1)) {
        PyErr_SetString(PyExc_TypeError,
                        "Y and Beta must be Fortran-contiguous float32 matrices, X float64.");
        return NULL;
    }
    const npy_intp max_rows = (npy_intp)INT32_MAX - (FIT_BLOCK_ROWS - 1);
    if (PyArray_DIM(Y, 0) > max_rows || PyArray_DIM(Y, 1) > INT32_MAX ||
        PyArray_DIM(Beta, 1) > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError,
                        "Y must have at most 2147479552 rows and 2147483647 columns.");
        return NULL;
    }
    const int32_t M = (int32_t)PyArray_DIM(Y, 0);
    const int32_t N = (int32_t)PyArray_DIM(Y, 1);
    const int32_t P = (int32_t)PyArray_DIM(Beta, 1);
    if (PyArray_DIM(Beta, 0) != M) {
        PyErr_SetString(PyExc_ValueError, "Beta must have as many rows as Y.");
        return NULL;
    }
    if (PyArray_DIM(X, 0) != N) {
        PyErr_SetString(PyExc_ValueError, "X must have as many rows as Y has columns.");
        return NULL;
    }
    if (PyArray_DIM(X, 1) != P) {
        PyErr_SetString(PyExc_ValueError, "X must have as many columns as Beta.");
        return NULL;
    }
    int32_t requested;
    if (!read_threads(threads_obj, &requested)) return NULL;
    npy_intp dims[1] = {M};
    PyArrayObject *out = (PyArrayObject *)PyArray_EMPTY(1, dims, NPY_DOUBLE, 0);
    if (out == NULL) return NULL;
    const int32_t n_blocks = (M + (FIT_BLOCK_ROWS - 1)) / FIT_BLOCK_ROWS;
    const int32_t count = requested < n_blocks ? requested : n_blocks;
    int32_t next_block = 0;
    Mutex lock;
    if (mutex_init(&lock) != 0) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, MSG_MUTEX);
        return NULL;
    }
    FitWorker *records = (FitWorker *)calloc(MAX_WORKERS, sizeof(FitWorker));
    Thread *threads = (Thread *)calloc(MAX_WORKERS, sizeof(Thread));
    if (records == NULL || threads == NULL) {
        free(records);
        free(threads);
        mutex_destroy(&lock);
        Py_DECREF(out);
        return PyErr_NoMemory();
    }
    const int32_t wide = fit_wide_available();
    for (int32_t i = 0; i < count; ++i) {
        FitWorker *r = &records[i];
        r->problem.y = (const float *)PyArray_DATA(Y);
        r->problem.beta = (const float *)PyArray_DATA(Beta);
        r->problem.x = (const double *)PyArray_DATA(X);
        r->problem.res_ss = (double *)PyArray_DATA(out);
        r->problem.n_rows = M;
        r->problem.n_cols = N;
        r->problem.n_coefs = P;
        r->wide = wide;
        r->next_block = &next_block;
        r->lock = &lock;
        r->n_blocks = n_blocks;
    }
    if (count > 0) {
        /* Workers write nothing into their records: the calling thread may
         * share record 0. */
        Py_BEGIN_ALLOW_THREADS run_pool(threads, count, fit_worker, (char *)records,
                                        sizeof records[0], &records[0]);
        Py_END_ALLOW_THREADS
    }
    mutex_destroy(&lock);
    free(records);
    free(threads);
    return (PyObject *)out;
}

/* ------------------------------------------------------------------ */
/* Module                                                              */
/* ------------------------------------------------------------------ */

static PyMethodDef methods[] = {
    {"grid", py_grid, METH_VARARGS, "grid(nx, ny, nz) -> geometry of a 26-connected volume"},
    {"mesh_from_faces", py_mesh_from_faces, METH_VARARGS,
     "mesh_from_faces(faces, n) -> geometry of a mesh from 0-based F x 3 faces"},
    {"mesh_from_csr", py_mesh_from_csr, METH_VARARGS,
     "mesh_from_csr(indptr, indices, n) -> geometry from compressed sparse rows"},
    {"geometry_info", py_geometry_info, METH_O, "geometry_info(geom) -> (is_mesh, n, nx, ny, nz)"},
    {"geometry_lists", py_geometry_lists, METH_O,
     "geometry_lists(geom) -> (indptr, indices) of a mesh"},
    {"tfce", py_tfce, METH_VARARGS, "tfce(t, E, H, calc_neg, geom) -> TFCE of one map"},
    {"tfce_stack", py_tfce_stack, METH_VARARGS,
     "tfce_stack(T, E, H, calc_neg, geom, n_threads) -> TFCE of T's columns"},
    {"fit_rss", py_fit_rss, METH_VARARGS, "fit_rss(Y, Beta, X, n_threads) -> ResSS"},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                                        "_vorn",
                                        "vorn's compiled core (private: use the vorn package).",
                                        -1,
                                        methods,
                                        NULL,
                                        NULL,
                                        NULL,
                                        NULL};

PyMODINIT_FUNC PyInit__vorn(void);
PyMODINIT_FUNC PyInit__vorn(void)
{
    import_array();
    return PyModule_Create(&module_def);
}
