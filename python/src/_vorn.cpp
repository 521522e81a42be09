/*
 * vorn._vorn: the engine, the permutation study core and vornfit's row
 * kernel for Python, over the CPython and NumPy C APIs.
 *
 * The functions here are the package's private layer: the Python module
 * (vorn/_api.py) shapes the user's arguments and raises the modules'
 * messages; these functions take arrays already in the layout they need and
 * still check every argument they are given, so that no call from Python,
 * however wrong, reads out of bounds. The interpreter lock is released while
 * the engine runs; nothing in here calls Python then, but the study's
 * progress and poll hooks, which take the lock back.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <chrono>

#include "batch.h"
#include "clusters.h"
#include "engine.h"
#include "faces.h"
#include "fit_blocks.h"
#include "fit_rows.h"
#include "map_tfce.h"
#include "options.h"
#include "study.h"
#include "threads.h"

static const char MSG_NO_MEMORY[] = "Memory allocation error.";
static const char MSG_WORKER[] = "Memory allocation error in worker thread.";
static const char MSG_MUTEX[] = "Mutex init failed.";
static const char MSG_SIZES[] = "Y, X, C, mask, blocks, vg and ftests disagree in their sizes.";
static const char GEOMETRY_CAPSULE[] = "vorn._vorn.Geometry";
static const char PLAN_CAPSULE[] = "vorn._vorn.PlannedStudy";

/* ------------------------------------------------------------------ */
/* Geometry: one Neighbourhood and the arrays it points into           */
/* ------------------------------------------------------------------ */

/* Owned by a capsule, so that one geometry serves any number of calls
 * (tfce, tfce_stack and permtest take it alike). A mesh's arrays are the
 * engine's, freed by free_mesh in the capsule's destructor. */
struct Geometry {
    Neighbourhood nbhd;
    int32_t n_elements;
};

static void geometry_free(Geometry *g)
{
    if (g == NULL) return;
    free_mesh(&g->nbhd);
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

/* A new mesh Geometry of n elements, or null with MemoryError set. */
static Geometry *new_mesh_geometry(int32_t n)
{
    Geometry *g = (Geometry *)calloc(1, sizeof *g);
    if (g == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    g->n_elements = n;
    return g;
}

/* The capsule of a mesh the engine has built into g, or, when it gave
 * none, g freed and the error its result is: MemoryError, or ValueError
 * with the engine's sentence. */
static PyObject *mesh_or_error(Geometry *g, int32_t no_memory, const char *refusal)
{
    if (refusal == NULL) return wrap_geometry(g);
    geometry_free(g);
    if (no_memory) return PyErr_NoMemory();
    PyErr_SetString(PyExc_ValueError, refusal);
    return NULL;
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

/* grid(nx, ny, nz[, connectivity]): a volume whose voxels connect to their
 * 6, 18 or 26 neighbours (default 26; vorn._api checks the value, and the
 * engine reads any other as 26); element x + nx * (y + ny * z). */
static PyObject *py_grid(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *sx, *sy, *sz;
    int connectivity = 26;
    if (!PyArg_ParseTuple(args, "OOO|i:grid", &sx, &sy, &sz, &connectivity)) return NULL;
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
    g->nbhd.connectivity = connectivity;
    return wrap_geometry(g);
}

/* The engine's class of a face array's numbers: every integer type and
 * float32/float64, in the machine's byte order (vorn._api converts the
 * other order); FACE_OTHER for anything else. */
static int32_t face_class_of(PyArrayObject *faces)
{
    const int type = PyArray_TYPE(faces);
    if (!PyArray_ISNOTSWAPPED(faces)) return FACE_OTHER;
    if (type == NPY_FLOAT) return FACE_SINGLE;
    if (type == NPY_DOUBLE) return FACE_DOUBLE;
    if (!PyTypeNum_ISINTEGER(type)) return FACE_OTHER;
    const int u = PyTypeNum_ISUNSIGNED(type);
    switch (PyArray_ITEMSIZE(faces)) {
    case 1: return u ? FACE_UINT8 : FACE_INT8;
    case 2: return u ? FACE_UINT16 : FACE_INT16;
    case 4: return u ? FACE_UINT32 : FACE_INT32;
    case 8: return u ? FACE_UINT64 : FACE_INT64;
    default: return FACE_OTHER;
    }
}

/* mesh_from_faces(faces, n): faces an F x 3 array, any layout, of 0-based
 * vertex numbers in [0, n), read in place by the engine's face reader. */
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
        PyErr_SetString(PyExc_ValueError, faces_message(FACES_TOO_MANY));
        return NULL;
    }
    const FaceList list = {face_class_of(faces),
                           0,
                           PyArray_DATA(faces),
                           (uint64_t)PyArray_DIM(faces, 0),
                           (int64_t)PyArray_STRIDE(faces, 0),
                           (int64_t)PyArray_STRIDE(faces, 1)};
    if (list.cls == FACE_OTHER) {
        PyErr_SetString(PyExc_TypeError, "faces must be a real numeric F x 3 array.");
        return NULL;
    }
    Geometry *g = new_mesh_geometry(N);
    if (g == NULL) return NULL;
    int32_t result;
    Py_BEGIN_ALLOW_THREADS
    result = mesh_from_faces(&list, N, &g->nbhd);
    Py_END_ALLOW_THREADS
    return mesh_or_error(g, result == FACES_NO_MEMORY, faces_message(result));
}

/* mesh_from_csr(indptr, indices, n): the edges of a graph of n elements
 * as compressed rows, int64 and C-contiguous, 0-based, any order, repeats
 * and the diagonal allowed; checked and made into lists by the engine's
 * graph reader. */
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
    if (PyArray_TYPE(indptr) != NPY_INT64 || PyArray_TYPE(indices) != NPY_INT64 ||
        PyArray_NDIM(indptr) != 1 || PyArray_NDIM(indices) != 1 ||
        !PyArray_IS_C_CONTIGUOUS(indptr) || !PyArray_IS_C_CONTIGUOUS(indices) ||
        !PyArray_ISNOTSWAPPED(indptr) || !PyArray_ISNOTSWAPPED(indices) ||
        PyArray_DIM(indptr, 0) != (npy_intp)N + 1) {
        PyErr_SetString(PyExc_ValueError,
                        "indptr (n + 1) and indices must be contiguous int64 vectors.");
        return NULL;
    }
    const GraphLists graph = {(const int64_t *)PyArray_DATA(indptr),
                              (const int64_t *)PyArray_DATA(indices),
                              (int64_t)PyArray_DIM(indices, 0), N};
    Geometry *g = new_mesh_geometry(N);
    if (g == NULL) return NULL;
    int32_t result;
    Py_BEGIN_ALLOW_THREADS
    result = mesh_from_graph(&graph, &g->nbhd);
    Py_END_ALLOW_THREADS
    return mesh_or_error(g, result == GRAPH_NO_MEMORY, graph_message(result));
}

/* ring_rows(geom, maps): orders a mesh geometry's rows around their
 * vertices when it is to serve enough maps to repay it, as vornstack does
 * (nothing for a grid). Results do not change. */
static PyObject *py_ring_rows(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *capsule;
    Py_ssize_t maps;
    if (!PyArg_ParseTuple(args, "On:ring_rows", &capsule, &maps)) return NULL;
    const Geometry *g = geometry_of(capsule);
    if (g == NULL) return NULL;
    /* The rows are the capsule's own, made by the engine's mesh builders. */
    if (g->nbhd.mesh_rows != NULL && maps >= MESH_RING_MIN_MAPS)
        ring_mesh_rows(g->nbhd.adj_offsets, g->nbhd.adj_list, g->n_elements,
                       (int32_t *)(void *)g->nbhd.mesh_rows);
    Py_RETURN_NONE;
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

/* Drops a call's output and raises `type` with the message; returns null
 * for the caller to return. */
static PyObject *drop_output(PyArrayObject *out, PyObject *type, const char *message)
{
    Py_DECREF(out);
    PyErr_SetString(type, message);
    return NULL;
}

static int32_t read_threads(PyObject *obj, int32_t *value)
{
    const long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) return 0;
    *value = v < 1 ? 1 : v > MAX_WORKERS ? MAX_WORKERS : (int32_t)v;
    return 1;
}

/* ------------------------------------------------------------------ */
/* label_clusters: the engine's labeller, bound for the tests          */
/* ------------------------------------------------------------------ */

/* label_clusters(values, geom, threshold): values a C-contiguous float32
 * array of the geometry's element count. Returns (labels int32 of values'
 * shape, extents int32 and masses float64, one per component, max_extent,
 * max_mass). */
static PyObject *py_label_clusters(PyObject *self, PyObject *args)
{
    (void)self;
    PyArrayObject *v;
    PyObject *geom;
    double threshold;
    if (!PyArg_ParseTuple(args, "O!Od:label_clusters", &PyArray_Type, &v, &geom, &threshold))
        return NULL;
    const Geometry *g = geometry_of(geom);
    if (g == NULL) return NULL;
    if (!is_float_array(v, 0) || PyArray_TYPE(v) != NPY_FLOAT ||
        PyArray_SIZE(v) != (npy_intp)g->n_elements) {
        PyErr_SetString(PyExc_ValueError,
                        "values must be a C-contiguous float32 array of the geometry's size.");
        return NULL;
    }
    ClusterWorkspace cw;
    if (!cluster_ws_alloc(&cw, g->n_elements)) return PyErr_NoMemory();
    ClusterSummary s;
    Py_BEGIN_ALLOW_THREADS
    s = label_clusters(&cw, (const float *)PyArray_DATA(v), &g->nbhd, threshold);
    Py_END_ALLOW_THREADS
    const npy_intp count = s.count;
    PyArrayObject *labels =
        (PyArrayObject *)PyArray_EMPTY(PyArray_NDIM(v), PyArray_DIMS(v), NPY_INT32, 0);
    PyArrayObject *extents = (PyArrayObject *)PyArray_EMPTY(1, &count, NPY_INT32, 0);
    PyArrayObject *masses = (PyArrayObject *)PyArray_EMPTY(1, &count, NPY_DOUBLE, 0);
    PyObject *result = NULL;
    if (labels != NULL && extents != NULL && masses != NULL) {
        if (g->n_elements > 0)
            memcpy(PyArray_DATA(labels), cw.label, (size_t)g->n_elements * sizeof(int32_t));
        if (count > 0) {
            memcpy(PyArray_DATA(extents), cw.extent, (size_t)count * sizeof(int32_t));
            memcpy(PyArray_DATA(masses), cw.mass, (size_t)count * sizeof(double));
        }
        result = Py_BuildValue("(OOOid)", labels, extents, masses, s.max_extent, s.max_mass);
    }
    Py_XDECREF(labels);
    Py_XDECREF(extents);
    Py_XDECREF(masses);
    cluster_ws_free(&cw);
    return result;
}

/* ------------------------------------------------------------------ */
/* tfce: one map, both signs on two threads                            */
/* ------------------------------------------------------------------ */

/* Runs vornmap's computation on a contiguous map of n elements into an
 * output of the same type. Returns 0 when a Workspace cannot be had. */
static int32_t run_map(const void *data, int is_double, void *out, int32_t n,
                       const Neighbourhood *nbhd, double E, double H, int32_t calc_neg)
{
    Workspace pos, neg;
    memset(&pos, 0, sizeof pos);
    memset(&neg, 0, sizeof neg);
    const int32_t ok = ws_alloc(&pos, n) && (!calc_neg || ws_alloc(&neg, n));
    if (ok && is_double)
        map_tfce(NULL, (const double *)data, NULL, (double *)out, n, nbhd, E, H, calc_neg, &pos,
                 &neg);
    else if (ok)
        map_tfce((const float *)data, NULL, (float *)out, NULL, n, nbhd, E, H, calc_neg, &pos,
                 &neg);
    ws_free(&pos);
    ws_free(&neg);
    return ok;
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
        (PyArrayObject *)PyArray_EMPTY(PyArray_NDIM(t), PyArray_DIMS(t), PyArray_TYPE(t), 0);
    if (out == NULL) return NULL;
    int32_t ok;
    Py_BEGIN_ALLOW_THREADS
    ok = run_map(PyArray_DATA(t), is_double, PyArray_DATA(out), g->n_elements, &g->nbhd, E, H,
                 calc_neg);
    Py_END_ALLOW_THREADS
    if (!ok) return drop_output(out, PyExc_MemoryError, MSG_NO_MEMORY);
    return (PyObject *)out;
}

/* ------------------------------------------------------------------ */
/* tfce_stack: the columns of an N x B matrix                          */
/* ------------------------------------------------------------------ */

/* tfce_stack(T, E, H, calc_neg, geom, n_threads): T an N x B float32 or
 * float64 matrix, C or Fortran order; returns the N x B Fortran-ordered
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
    if (PyArray_NDIM(T) != 2 || (!is_float_array(T, 1) && !is_float_array(T, 0))) {
        PyErr_SetString(PyExc_TypeError, "T must be a contiguous float32 or float64 N x B matrix.");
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
    PyArrayObject *out =
        (PyArrayObject *)PyArray_EMPTY(2, PyArray_DIMS(T), PyArray_TYPE(T), /*fortran*/ 1);
    if (out == NULL) return NULL;

    Mutex lock;
    if (mutex_init(&lock) != 0) return drop_output(out, PyExc_RuntimeError, MSG_MUTEX);
    /* Strides in bytes are whole elements: T is aligned and contiguous. */
    const npy_intp item = PyArray_ITEMSIZE(T);
    const int is_double = PyArray_TYPE(T) == NPY_DOUBLE;
    void *t = PyArray_DATA(T), *o = PyArray_DATA(out);
    BatchJob job = {is_double ? NULL : (const float *)t,
                    is_double ? NULL : (float *)o,
                    is_double ? (const double *)t : NULL,
                    is_double ? (double *)o : NULL,
                    /* col_step */ PyArray_STRIDE(T, 1) / item,
                    /* elem_step */ PyArray_STRIDE(T, 0) / item,
                    N,
                    B,
                    &g->nbhd,
                    E,
                    H,
                    calc_neg,
                    /* next_col, lock: batch_run sets them */ NULL,
                    NULL};
    int32_t ok;
    Py_BEGIN_ALLOW_THREADS
    ok = batch_run(&job, &lock, W);
    Py_END_ALLOW_THREADS
    mutex_destroy(&lock);
    if (!ok) return drop_output(out, PyExc_MemoryError, MSG_WORKER);
    return (PyObject *)out;
}

/* ------------------------------------------------------------------ */
/* fit_rss: vornfit's residual sums of squares                         */
/* ------------------------------------------------------------------ */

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
    if (PyArray_DIM(Y, 0) > FIT_MAX_ROWS || PyArray_DIM(Y, 1) > INT32_MAX ||
        PyArray_DIM(Beta, 1) > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, FIT_MSG_TOO_LARGE);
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
    const int32_t n_blocks = fit_block_count(M);
    const int32_t count = requested < n_blocks ? requested : n_blocks;
    Mutex lock;
    if (mutex_init(&lock) != 0) return drop_output(out, PyExc_RuntimeError, MSG_MUTEX);
    const FitProblem problem = {(const float *)PyArray_DATA(Y),
                                (const float *)PyArray_DATA(Beta),
                                (const double *)PyArray_DATA(X),
                                (double *)PyArray_DATA(out),
                                M,
                                N,
                                P};
    Py_BEGIN_ALLOW_THREADS
    fit_blocks_run(&problem, &lock, count);
    Py_END_ALLOW_THREADS
    mutex_destroy(&lock);
    return (PyObject *)out;
}

/* ------------------------------------------------------------------ */
/* permtest and merge: the study core                                  */
/* ------------------------------------------------------------------ */

/* The exception a study status becomes: a refusal of the arguments a
 * ValueError, memory a MemoryError, the lock a RuntimeError. */
static PyObject *study_error(int32_t status, const char *message)
{
    PyObject *type = status == STUDY_BAD_INPUT ? PyExc_ValueError
                     : status == STUDY_NO_MEMORY || status == STUDY_WORKER_MEMORY
                         ? PyExc_MemoryError
                         : PyExc_RuntimeError;
    PyErr_SetString(type, message);
    return NULL;
}

/* An array argument of the given type, dimension count and order, or None
 * when allowed; sets a TypeError naming it otherwise. */
static int32_t typed_array(PyObject *obj, const char *name, int type, int ndim, int32_t fortran,
                           int32_t allow_none, PyArrayObject **out)
{
    *out = NULL;
    if (obj == Py_None && allow_none) return 1;
    if (!PyArray_Check(obj)) goto bad;
    {
        PyArrayObject *a = (PyArrayObject *)obj;
        if (PyArray_TYPE(a) != type || PyArray_NDIM(a) != ndim || !PyArray_ISALIGNED(a) ||
            PyArray_ISBYTESWAPPED(a))
            goto bad;
        if (fortran ? !PyArray_IS_F_CONTIGUOUS(a) : !PyArray_IS_C_CONTIGUOUS(a)) goto bad;
        for (int d = 0; d < ndim; ++d)
            if (PyArray_DIM(a, d) > INT32_MAX) goto bad;
        *out = a;
        return 1;
    }
bad:
    PyErr_Format(PyExc_TypeError, "%s is not an array of the type and layout required.", name);
    return 0;
}

/* The NumPy type of a field's class (logical as uint8). */
static int field_type(int32_t field)
{
    const int32_t cls = STUDY_FIELDS[field].cls;
    return cls == STUDY_CLASS_SINGLE   ? NPY_FLOAT
           : cls == STUDY_CLASS_DOUBLE ? NPY_DOUBLE
                                       : NPY_UINT8;
}

/* A study's result arrays, one per array field of the table (the others
 * stay NULL): V x K and V x J maps and rows x K and rows x J maxima in
 * Fortran order, the mask a vector. Points res at them (the F-tests' only
 * when there are any, as the core asks); returns 0, with the exception
 * set, when one cannot be had. Either way a is for release_arrays. */
static int32_t new_result_arrays(const StudySettings *set, PyObject **a, StudyResult *res)
{
    memset(res, 0, sizeof *res);
    for (int32_t i = 0; i < STUDY_FIELD_COUNT; ++i) a[i] = NULL;
    for (int32_t i = 0; i < STUDY_FIELD_COUNT; ++i) {
        if (!study_field_is_array(i)) continue;
        size_t rows, cols;
        study_field_size(i, set, &rows, &cols);
        npy_intp dims[2] = {(npy_intp)rows, (npy_intp)cols};
        const int ndim = STUDY_FIELDS[i].shape == STUDY_SHAPE_V ? 1 : 2;
        a[i] = PyArray_EMPTY(ndim, dims, field_type(i), ndim == 2);
        if (a[i] == NULL) return 0;
        if (rows * cols > 0) study_result_bind(res, i, PyArray_DATA((PyArrayObject *)a[i]));
    }
    return 1;
}

/* A new dict of the arrays by their fields' names. */
static PyObject *result_dict(PyObject **a)
{
    PyObject *d = PyDict_New();
    for (int32_t i = 0; d != NULL && i < STUDY_FIELD_COUNT; ++i)
        if (a[i] != NULL && PyDict_SetItemString(d, STUDY_FIELDS[i].name, a[i]) != 0) Py_CLEAR(d);
    return d;
}

static void release_arrays(PyObject **a)
{
    for (int32_t i = 0; i < STUDY_FIELD_COUNT; ++i) Py_XDECREF(a[i]);
}

/* null_pvalues(null, x, accel) -> (p, from_tail, fit): the family-wise p
 * of each observed value of x (float64, oriented) against the maxima of
 * null (float64) as a study makes them (study_null_p), whether each came
 * from the tail, and the tail's fit (STUDY_TAIL_FIT_ROWS numbers). */
static PyObject *py_null_pvalues(PyObject *self, PyObject *args)
{
    (void)self;
    PyObject *null_obj, *x_obj;
    const char *accel_name;
    if (!PyArg_ParseTuple(args, "OOs", &null_obj, &x_obj, &accel_name)) return NULL;
    const int32_t accel = study_accel_code(accel_name);
    if (accel < 0) {
        PyErr_SetString(PyExc_ValueError, STUDY_OPTIONS[STUDY_OPTION_ACCEL].message);
        return NULL;
    }
    PyArrayObject *nl, *x;
    if (!typed_array(null_obj, "null", NPY_DOUBLE, 1, 0, 0, &nl) ||
        !typed_array(x_obj, "x", NPY_DOUBLE, 1, 0, 0, &x))
        return NULL;
    const npy_intp rows = PyArray_DIM(nl, 0), n = PyArray_DIM(x, 0);
    if (rows < 1) {
        PyErr_SetString(PyExc_ValueError, "null must hold at least one maximum.");
        return NULL;
    }
    npy_intp fit_rows = STUDY_TAIL_FIT_ROWS;
    PyObject *p = PyArray_EMPTY(1, &n, NPY_DOUBLE, 0);
    PyObject *marks = PyArray_EMPTY(1, &n, NPY_BOOL, 0);
    PyObject *fit = PyArray_EMPTY(1, &fit_rows, NPY_DOUBLE, 0);
    double *work = (double *)malloc((2 * (size_t)rows + 1) * sizeof(double));
    if (p == NULL || marks == NULL || fit == NULL || work == NULL) {
        Py_XDECREF(p);
        Py_XDECREF(marks);
        Py_XDECREF(fit);
        free(work);
        return PyErr_Occurred() ? NULL : PyErr_NoMemory();
    }
    const double *null = (const double *)PyArray_DATA(nl), *xs = (const double *)PyArray_DATA(x);
    double *pv = (double *)PyArray_DATA((PyArrayObject *)p);
    uint8_t *mk = (uint8_t *)PyArray_DATA((PyArrayObject *)marks);
    Py_BEGIN_ALLOW_THREADS
    StudyNull prepared;
    study_null_prepare(&prepared, null, rows, accel, work, work + rows);
    for (npy_intp i = 0; i < n; ++i) pv[i] = study_null_p(&prepared, xs[i], &mk[i]);
    study_tail_fit_row(&prepared.fit, (double *)PyArray_DATA((PyArrayObject *)fit));
    Py_END_ALLOW_THREADS
    free(work);
    return Py_BuildValue("(NNN)", p, marks, fit);
}

/* result_fields() -> ((name, class, shape, chunk, when), ...): the table of
 * a result's fields, class 'single', 'double', 'logical' or 'text', shape a
 * tuple of the names of its sizes ('V', 'K', 'J', 'rows'; 2 for a pair,
 * () for a scalar or text), chunk whether a chunk carries it, when the
 * setting without which it has no columns ('' for none). */
static PyObject *py_result_fields(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    static const char *const CLASSES[] = {"single", "double", "logical", "text", "table"};
    static const char *const WHEN[] = {"", "correct_contrasts", "clusters", "clusters_across"};
    PyObject *out = PyTuple_New(STUDY_FIELD_COUNT);
    for (int32_t i = 0; out != NULL && i < STUDY_FIELD_COUNT; ++i) {
        const StudyField *f = &STUDY_FIELDS[i];
        PyObject *shape;
        switch (f->shape) {
        case STUDY_SHAPE_V_K: shape = Py_BuildValue("(ss)", "V", "K"); break;
        case STUDY_SHAPE_ROWS_K: shape = Py_BuildValue("(ss)", "rows", "K"); break;
        case STUDY_SHAPE_V_J: shape = Py_BuildValue("(ss)", "V", "J"); break;
        case STUDY_SHAPE_ROWS_J: shape = Py_BuildValue("(ss)", "rows", "J"); break;
        case STUDY_SHAPE_V: shape = Py_BuildValue("(s)", "V"); break;
        case STUDY_SHAPE_ONE_K: shape = Py_BuildValue("(ss)", "one", "K"); break;
        case STUDY_SHAPE_ONE_J: shape = Py_BuildValue("(ss)", "one", "J"); break;
        case STUDY_SHAPE_PAIR: shape = Py_BuildValue("(i)", 2); break;
        case STUDY_SHAPE_FIT_K: shape = Py_BuildValue("(ss)", "fit", "K"); break;
        case STUDY_SHAPE_FIT_J: shape = Py_BuildValue("(ss)", "fit", "J"); break;
        case STUDY_SHAPE_N_SAVED: shape = Py_BuildValue("(ss)", "N_saved", "rows_saved"); break;
        default: shape = PyTuple_New(0);
        }
        PyObject *row = shape != NULL ? Py_BuildValue("(ssNOs)", f->name, CLASSES[f->cls], shape,
                                                      f->chunk ? Py_True : Py_False, WHEN[f->when])
                                      : NULL;
        if (row == NULL) {
            Py_CLEAR(out);
            break;
        }
        PyTuple_SET_ITEM(out, i, row);
    }
    return out;
}

/* option_messages() -> {name: (message, ...)}: each option's refusals, as
 * the study core words them for every host. */
static PyObject *py_option_messages(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    PyObject *d = PyDict_New();
    for (int32_t i = 0; d != NULL && i < STUDY_OPTION_COUNT; ++i) {
        const StudyOptionRow *row = &STUDY_OPTIONS[i];
        PyObject *m = row->also != NULL ? Py_BuildValue("(ss)", row->message, row->also)
                                        : Py_BuildValue("(s)", row->message);
        if (m == NULL || PyDict_SetItemString(d, STUDY_OPTIONS[i].name, m) != 0) Py_CLEAR(d);
        Py_XDECREF(m);
    }
    return d;
}

/* What the study asks of Python from the calling thread, which holds no
 * interpreter lock while the study runs: its progress, reported to a
 * callable, and whether to stop. The first exception either raises (an
 * interrupt caught by the poll, an error of the callable) is kept here and
 * stops the study; the call then raises it. */
struct StudyHook {
    PyObject *callable; /* progress, or NULL */
    int32_t line;       /* progress=True: the progress line on standard error */
    PyObject *type, *value, *traceback;
};

/* Keeps the exception being raised, if it is the first. Holds the lock. */
static void hook_keep_error(StudyHook *hook)
{
    if (hook->type == NULL)
        PyErr_Fetch(&hook->type, &hook->value, &hook->traceback);
    else
        PyErr_Clear();
}

static void progress_hook(void *context, int64_t done, int64_t total, double elapsed_s)
{
    StudyHook *hook = (StudyHook *)context;
    if ((hook->callable == NULL && !hook->line) || hook->type != NULL) return;
    PyGILState_STATE state = PyGILState_Ensure();
    if (hook->line) {
        char text[STUDY_MESSAGE_BYTES];
        study_progress_line(text, done, total, elapsed_s);
        PyObject *err = PySys_GetObject("stderr"); /* borrowed */
        PyObject *r =
            err != NULL && err != Py_None ? PyObject_CallMethod(err, "write", "s", text) : NULL;
        Py_XDECREF(r);
        r = r != NULL ? PyObject_CallMethod(err, "flush", NULL) : NULL;
        if (r == NULL) hook_keep_error(hook);
        Py_XDECREF(r);
    } else {
        PyObject *r = PyObject_CallFunction(hook->callable, "LLd", (long long)done,
                                            (long long)total, elapsed_s);
        if (r == NULL) hook_keep_error(hook);
        Py_XDECREF(r);
    }
    PyGILState_Release(state);
}

/* Asked by the study about every 50 ms: runs the interpreter's signal
 * handlers (Ctrl-C raises KeyboardInterrupt there), and stops the study
 * once an exception is kept. */
static int32_t poll_hook(void *context)
{
    StudyHook *hook = (StudyHook *)context;
    if (hook->type == NULL) {
        PyGILState_STATE state = PyGILState_Ensure();
        if (PyErr_CheckSignals() != 0) hook_keep_error(hook);
        PyGILState_Release(state);
    }
    return hook->type != NULL;
}

/* Raises the kept exception, if any; returns whether there was one. */
static int32_t hook_raise(StudyHook *hook)
{
    if (hook->type == NULL) return 0;
    PyErr_Restore(hook->type, hook->value, hook->traceback);
    hook->type = hook->value = hook->traceback = NULL;
    return 1;
}

/* The settings a plan settled and its digest, as a new dict. */
static PyObject *plan_settings(const StudyPlan *plan, const uint64_t digest[2])
{
    char hex[33];
    study_digest_hex(digest, hex);
    const StudySettings *set = &plan->set;
    return Py_BuildValue("{sLsLsLsisisKsdsdsisisssssisisisi}", "n_perm", (long long)set->n_perm,
                         "first", (long long)set->first, "last", (long long)set->last, "exhaustive",
                         set->exhaustive, "scheme", set->scheme, "seed",
                         (unsigned long long)set->seed, "E", set->E, "H", set->H, "tail", set->tail,
                         "n_vg", set->n_vg, "digest", hex, "accel",
                         study_setting_text(STUDY_FIELD_ACCEL, set), "save_rearrangements",
                         set->save_rearrangements, "correct_contrasts", set->correct_contrasts,
                         "cluster_inference", set->clusters, "connectivity", set->connectivity);
}

/* The arrays of a study call, as the package's permtest hands them over. */
struct StudyArgs {
    StudyInput in;
    StudyOptions opts;
    StudyHook hook;
    /* timings=True (for benchmarks, not an option of the study): where the
     * run's time went, and the plan's time, added to the result. */
    StudyTimes times;
    double plan_s;
};

/* Y (V x N float32 or float64), X (N x P) and C (K x P float64), all
 * Fortran-contiguous, into in; 0 with the exception set. */
static int32_t read_study_data(PyObject *y_obj, PyObject *x_obj, PyObject *c_obj, StudyInput *in)
{
    PyArrayObject *Y, *X, *C;
    /* Y may be single or double; any other object fails typed_array as float32. */
    const int y_type = PyArray_Check(y_obj) && PyArray_TYPE((PyArrayObject *)y_obj) == NPY_DOUBLE
                           ? NPY_DOUBLE
                           : NPY_FLOAT;
    if (!typed_array(y_obj, "Y", y_type, 2, 1, 0, &Y) ||
        !typed_array(x_obj, "X", NPY_DOUBLE, 2, 1, 0, &X) ||
        !typed_array(c_obj, "C", NPY_DOUBLE, 2, 1, 0, &C))
        return 0;
    in->V = (int32_t)PyArray_DIM(Y, 0);
    in->N = (int32_t)PyArray_DIM(Y, 1);
    in->M = in->V;
    in->P = (int32_t)PyArray_DIM(X, 1);
    in->K = (int32_t)PyArray_DIM(C, 0);
    if (PyArray_DIM(X, 0) != in->N || PyArray_DIM(C, 1) != in->P) {
        PyErr_SetString(PyExc_ValueError, MSG_SIZES);
        return 0;
    }
    if (PyArray_TYPE(Y) == NPY_FLOAT)
        in->y_single = (const float *)PyArray_DATA(Y);
    else
        in->y_double = (const double *)PyArray_DATA(Y);
    in->X = (const double *)PyArray_DATA(X);
    in->C = (const double *)PyArray_DATA(C);
    return 1;
}

/* The geometry: a Geometry of V elements (grid, mesh_from_faces or
 * mesh_from_csr), which the study takes as built, or a callable that makes
 * one (called here, once the options are checked: a face list's vertex
 * numbers are read after them). *made holds a reference to the capsule
 * while the call runs; 0 with the exception set. */
static int32_t read_study_geometry(PyObject *geom, StudyInput *in, PyObject **made)
{
    *made = PyCallable_Check(geom) ? PyObject_CallNoArgs(geom) : Py_NewRef(geom);
    if (*made == NULL) return 0;
    const Geometry *g = geometry_of(*made);
    if (g == NULL) return 0;
    if (g->n_elements != in->V) {
        PyErr_SetString(PyExc_ValueError, "geom must be a geometry of V elements.");
        return 0;
    }
    in->geom_kind = STUDY_NEIGHBOURHOOD;
    in->nbhd = &g->nbhd;
    return 1;
}

/* One number of a Python object into v (bool, int, float or their NumPy
 * scalars); 0 for anything else. */
static int32_t read_py_number(PyObject *obj, StudyValue *v, int32_t at)
{
    if (PyBool_Check(obj) || PyArray_IsScalar(obj, Bool)) {
        v->logical = 1;
        v->number[at] = PyObject_IsTrue(obj) ? 1.0 : 0.0;
        return 1;
    }
    if (PyFloat_Check(obj) || PyArray_IsScalar(obj, Floating)) {
        v->number[at] = PyFloat_AsDouble(obj);
        return !(v->number[at] == -1.0 && PyErr_Occurred());
    }
    if (!PyLong_Check(obj) && !PyArray_IsScalar(obj, Integer)) return 0;
    PyObject *whole = PyNumber_Index(obj);
    if (whole == NULL) return 0;
    v->number[at] = PyLong_AsDouble(whole);
    if (v->number[at] == -1.0 && PyErr_Occurred()) {
        PyErr_Clear(); /* beyond a double: beyond every limit */
        v->number[at] = Py_SIZE(whole) < 0 ? -HUGE_VAL : HUGE_VAL;
    }
    if (at == 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(whole);
        v->has_unsigned = !(u == (unsigned long long)-1 && PyErr_Occurred());
        v->unsigned_value = (uint64_t)u;
        PyErr_Clear();
    }
    Py_DECREF(whole);
    return 1;
}

/* An option's value as the core reads it: text, one number, or a sequence
 * or array of numbers (perms); OTHER for anything else. text is borrowed
 * from obj. */
static void read_py_value(PyObject *obj, StudyValue *v)
{
    memset(v, 0, sizeof *v);
    v->kind = STUDY_VALUE_OTHER;
    if (PyUnicode_Check(obj)) {
        Py_ssize_t n;
        const char *text = PyUnicode_AsUTF8AndSize(obj, &n);
        if (text == NULL) {
            PyErr_Clear();
        } else if (strlen(text) == (size_t)n) {
            v->kind = STUDY_VALUE_TEXT;
            v->text = text;
        }
        return;
    }
    v->count = 1;
    if (read_py_number(obj, v, 0)) {
        v->kind = STUDY_VALUE_NUMBERS;
        return;
    }
    PyErr_Clear();
    if (!PyList_Check(obj) && !PyTuple_Check(obj) && !PyArray_Check(obj)) return;
    PyObject *flat = PyArray_Check(obj) ? PyArray_Ravel((PyArrayObject *)obj, NPY_CORDER) : NULL;
    PyObject *seq = PySequence_Fast(flat != NULL ? flat : obj, "");
    Py_XDECREF(flat);
    if (seq == NULL) {
        PyErr_Clear();
        return;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    v->count = n > INT32_MAX ? INT32_MAX : (int32_t)n;
    int32_t numbers = 1;
    for (Py_ssize_t i = 0; i < n && i < STUDY_VALUE_NUMBERS_KEPT && numbers; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(seq, i);
        StudyValue one;
        memset(&one, 0, sizeof one);
        numbers = read_py_number(item, &one, 0);
        v->number[i] = one.number[0];
        v->logical |= one.logical;
        if (i == 0) v->has_unsigned = one.has_unsigned, v->unsigned_value = one.unsigned_value;
    }
    Py_DECREF(seq);
    PyErr_Clear();
    if (numbers) v->kind = STUDY_VALUE_NUMBERS;
}

/* An array option the package has put in the core's layout: mask V uint8,
 * blocks N x L int32 (Fortran), vg N int32, ftests J x K float64
 * (Fortran). 0 with the exception set. */
static int32_t read_array_option(int32_t id, PyObject *obj, StudyInput *in)
{
    PyArrayObject *a;
    const char *name = STUDY_OPTIONS[id].name;
    const int type = id == STUDY_OPTION_FTESTS ? NPY_DOUBLE
                     : id == STUDY_OPTION_MASK ? NPY_UINT8
                                               : NPY_INT32;
    const int ndim = id == STUDY_OPTION_BLOCKS || id == STUDY_OPTION_FTESTS ? 2 : 1;
    if (!typed_array(obj, name, type, ndim, ndim == 2, 0, &a)) return 0;
    /* The size a row of the data fixes: the mask's V, the F-tests' K
     * columns, the blocks' and groups' N rows. */
    const npy_intp want = id == STUDY_OPTION_MASK     ? in->V
                          : id == STUDY_OPTION_FTESTS ? in->K
                                                      : in->N;
    if (PyArray_DIM(a, id == STUDY_OPTION_FTESTS ? 1 : 0) != want) {
        PyErr_SetString(PyExc_ValueError, MSG_SIZES);
        return 0;
    }
    const void *data = PyArray_DATA(a);
    if (id == STUDY_OPTION_MASK) {
        in->mask = (const uint8_t *)data;
    } else if (id == STUDY_OPTION_BLOCKS) {
        in->blocks = (const int32_t *)data;
        in->L = (int32_t)PyArray_DIM(a, 1);
    } else if (id == STUDY_OPTION_VG) {
        in->vg = (const int32_t *)data;
    } else {
        in->ftests = (const double *)data;
        in->J = (int32_t)PyArray_DIM(a, 0);
    }
    return 1;
}

/* Options whose None is their default (the others have a value of their
 * own as default, and None is refused as any other wrong value). */
static int32_t none_is_default(int32_t id)
{
    return id != STUDY_OPTION_N_PERM && id != STUDY_OPTION_TAIL && id != STUDY_OPTION_SEED &&
           id != STUDY_OPTION_WHOLE_BLOCK && id != STUDY_OPTION_CONNECTIVITY;
}

/* One keyword option into a: arrays as they are, progress a callable or
 * true or false, the rest by the core's table. 0 with the exception set. */
static int32_t read_study_option(int32_t id, PyObject *obj, StudyArgs *a)
{
    if (obj == Py_None && none_is_default(id)) return 1;
    if (id == STUDY_OPTION_MASK || id == STUDY_OPTION_BLOCKS || id == STUDY_OPTION_FTESTS ||
        (id == STUDY_OPTION_VG && !PyUnicode_Check(obj)))
        return read_array_option(id, obj, &a->in);
    if (id == STUDY_OPTION_PROGRESS && PyCallable_Check(obj)) {
        a->hook.callable = obj;
        return 1;
    }
    StudyValue v;
    read_py_value(obj, &v);
    const char *m = study_option_take(id, &v, &a->opts);
    if (m != NULL) {
        PyErr_SetString(PyExc_ValueError, m);
        return 0;
    }
    if (id == STUDY_OPTION_PROGRESS) a->hook.line = v.number[0] != 0.0;
    return 1;
}

/* The keyword options into a, by the core's table of option names; an
 * unknown name is a TypeError. 0 with the exception set. */
static int32_t read_study_options(PyObject *kwargs, StudyArgs *a)
{
    study_options_default(&a->opts);
    /* elements=V (the package's own, not an option of the study): Y holds
     * the rows of the mask's elements only, of maps of V elements; read
     * first, since the mask is of V. */
    PyObject *elements = kwargs != NULL ? PyDict_GetItemString(kwargs, "elements") : NULL;
    if (elements != NULL) {
        const long long v = PyLong_Check(elements) ? PyLong_AsLongLong(elements) : -1;
        if (v < 0 || v > INT32_MAX) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError,
                            "elements must be a whole number from 0 to 2147483647.");
            return 0;
        }
        a->in.V = (int32_t)v;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (kwargs != NULL && PyDict_Next(kwargs, &pos, &key, &value)) {
        const char *name = PyUnicode_AsUTF8(key);
        if (name != NULL && strcmp(name, "elements") == 0) continue;
        if (name != NULL && strcmp(name, "timings") == 0) {
            const int truth = PyObject_IsTrue(value);
            if (truth < 0) return 0;
            a->opts.times = truth ? &a->times : NULL;
            continue;
        }
        const int32_t id = name != NULL ? study_option_find(name) : -1;
        if (id < 0) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "permtest() got an unexpected keyword argument '%s'",
                             name);
            return 0;
        }
        if (!read_study_option(id, value, a)) return 0;
    }
    if (a->hook.callable != NULL || a->hook.line) {
        a->opts.progress = progress_hook;
        a->opts.progress_context = &a->hook;
    }
    a->opts.poll = poll_hook;
    a->opts.poll_context = &a->hook;
    return 1;
}

/* Plans the call (the interpreter lock released); 0 with the exception
 * set, the plan freed. */
static int32_t plan_study(StudyArgs *a, StudyPlan *plan)
{
    char message[STUDY_MESSAGE_BYTES];
    int32_t status;
    const auto start = std::chrono::steady_clock::now();
    Py_BEGIN_ALLOW_THREADS
    status = study_plan(&a->in, &a->opts, plan, message);
    Py_END_ALLOW_THREADS
    a->plan_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status == STUDY_OK) return 1;
    study_plan_free(plan);
    study_error(status, message);
    return 0;
}

/* Runs a plan into new arrays: the result's dict with the plan's settings,
 * or NULL with the exception set (the hook's, when it stopped the study). */
static PyObject *run_study(const StudyPlan *plan, StudyHook *hook)
{
    PyObject *arrays[STUDY_FIELD_COUNT];
    StudyResult res;
    PyObject *result = NULL;
    if (new_result_arrays(&plan->set, arrays, &res)) {
        /* The run makes the digest (a pass over all of Y) on a thread beside
         * its workers. */
        char message[STUDY_MESSAGE_BYTES];
        uint64_t digest[2] = {0, 0};
        res.digest = digest;
        int32_t status;
        Py_BEGIN_ALLOW_THREADS
        status = study_run(plan, &res, message);
        Py_END_ALLOW_THREADS
        if (hook_raise(hook)) {
            /* An interrupt or the progress callable's error stopped the study
             * (or came with its last report): the call raises it. */
        } else if (status != STUDY_OK)
            study_error(status, message);
        else {
            PyObject *settings = plan_settings(plan, digest);
            result = settings != NULL ? result_dict(arrays) : NULL;
            if (result != NULL && PyDict_Update(result, settings) != 0) Py_CLEAR(result);
            Py_XDECREF(settings);
        }
    }
    release_arrays(arrays);
    return result;
}

/* The run's times (StudyTimes, and the plan's as core_plan) as the
 * result's "timings" dict; 0 with the exception set. */
static int32_t add_timings(PyObject *result, const StudyArgs *a)
{
    const StudyTimes *t = &a->times;
    PyObject *d = Py_BuildValue("{sdsdsdsdsdsdsdsdsdsi}", "core_plan", a->plan_s, "mask", t->mask,
                                "observed", t->observed, "pool", t->pool, "statistic", t->statistic,
                                "passes", t->passes, "counts", t->counts, "tail", t->tail,
                                "pvalues", t->pvalues, "workers", (int)t->workers);
    const int32_t ok = d != NULL && PyDict_SetItemString(result, "timings", d) == 0;
    Py_XDECREF(d);
    return ok;
}

/* What a study call does once the plan is made: run the study, make its
 * digest alone (a pass over Y), or nothing more (the settled settings). */
enum StudyCallMode { STUDY_CALL_RUN = 0, STUDY_CALL_DIGEST = 1, STUDY_CALL_PLAN = 2 };

/* The settings of a plan without its digest (which needs a pass over Y),
 * with the degrees of freedom of the t maps' denominators (N - rank X) and
 * the rank of each F-test's tested space: what a host writes beside its
 * maps, as the study computes them. */
static PyObject *planned_settings(const StudyPlan *plan)
{
    const uint64_t no_digest[2] = {0, 0};
    PyObject *settings = plan_settings(plan, no_digest);
    if (settings == NULL) return NULL;
    const StudySettings *set = &plan->set;
    PyObject *ranks = PyList_New(set->J);
    PyObject *dof = PyLong_FromLong((long)(set->N - plan->rank));
    int32_t ok = ranks != NULL && dof != NULL && PyDict_DelItemString(settings, "digest") == 0;
    for (int32_t f = 0; ok && f < set->J; ++f) {
        PyObject *s = PyLong_FromLong((long)plan->tests[set->K + f].s);
        ok = s != NULL;
        if (ok) PyList_SET_ITEM(ranks, f, s);
    }
    ok = ok && PyDict_SetItemString(settings, "dof", dof) == 0 &&
         PyDict_SetItemString(settings, "ftest_ranks", ranks) == 0;
    Py_XDECREF(ranks);
    Py_XDECREF(dof);
    if (!ok) Py_CLEAR(settings);
    return settings;
}

/* A study planned once (plan(...)): its arguments, kept alive by the
 * references held here (the plan points into their arrays), and its plan,
 * which permtest, digest and plan_settings then take in place of the
 * arguments, so that a host asks for a study's settings, its digest and
 * any chunk of it without planning it again. */
struct PlannedStudy {
    StudyArgs a;
    StudyPlan plan;
    PyObject *args, *kwargs, *made;
    int32_t busy; /* a call on it runs (with the lock released) */
};

static void planned_free(PlannedStudy *p)
{
    if (p == NULL) return;
    study_plan_free(&p->plan);
    Py_XDECREF(p->args);
    Py_XDECREF(p->kwargs);
    Py_XDECREF(p->made);
    free(p);
}

static void plan_capsule_destructor(PyObject *capsule)
{
    planned_free((PlannedStudy *)PyCapsule_GetPointer(capsule, PLAN_CAPSULE));
}

/* The arguments of permtest(Y, X, C, geometry, **options) read and
 * planned: Y, X, C as read_study_data takes them, geometry as
 * read_study_geometry does, options by the study core's names
 * (read_study_option). A new PlannedStudy, or NULL with the exception set. */
static PlannedStudy *plan_call(PyObject *args, PyObject *kwargs)
{
    PyObject *y, *x, *c, *geom;
    if (!PyArg_ParseTuple(args, "OOOO:permtest", &y, &x, &c, &geom)) return NULL;
    PlannedStudy *p = (PlannedStudy *)calloc(1, sizeof *p);
    if (p == NULL) return (PlannedStudy *)PyErr_NoMemory();
    /* (a copy of the options: no caller can drop an array from it) */
    p->args = Py_NewRef(args);
    p->kwargs = kwargs != NULL ? PyDict_Copy(kwargs) : NULL;
    if ((kwargs != NULL && p->kwargs == NULL) || !read_study_data(y, x, c, &p->a.in) ||
        !read_study_options(p->kwargs, &p->a) || !read_study_geometry(geom, &p->a.in, &p->made) ||
        !plan_study(&p->a, &p->plan)) {
        planned_free(p);
        return NULL;
    }
    return p;
}

/* What a call does with a planned study: run it (a dict of the result's
 * arrays and settings), make its digest alone (the settings with it, a
 * pass over Y), or give what planned_settings gives. */
static PyObject *planned_call(PlannedStudy *p, int32_t mode)
{
    if (mode == STUDY_CALL_PLAN) return planned_settings(&p->plan);
    if (mode == STUDY_CALL_DIGEST) {
        uint64_t digest[2] = {0, 0};
        Py_BEGIN_ALLOW_THREADS
        study_plan_digest(&p->plan, digest);
        Py_END_ALLOW_THREADS
        return plan_settings(&p->plan, digest);
    }
    PyObject *result = run_study(&p->plan, &p->a.hook);
    if (result != NULL && p->a.opts.times != NULL && !add_timings(result, &p->a)) Py_CLEAR(result);
    return result;
}

/* A call on a study planned before, with the options a call of it may
 * change: perms (a chunk; by default the plan's), progress and timings
 * (off by default). */
static PyObject *planned_again(PyObject *capsule, PyObject *kwargs, int32_t mode)
{
    PlannedStudy *p = (PlannedStudy *)PyCapsule_GetPointer(capsule, PLAN_CAPSULE);
    if (p->busy) {
        PyErr_SetString(PyExc_RuntimeError, "A planned study serves one call at a time.");
        return NULL;
    }
    StudyArgs *a = &p->a;
    const int64_t first = a->opts.first, last = a->opts.last;
    a->opts.times = NULL;
    memset(&a->hook, 0, sizeof a->hook);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    int32_t ok = 1;
    while (ok && kwargs != NULL && PyDict_Next(kwargs, &pos, &key, &value)) {
        const char *name = PyUnicode_AsUTF8(key);
        const int32_t id = name != NULL ? study_option_find(name) : -1;
        if (name != NULL && strcmp(name, "timings") == 0) {
            const int truth = PyObject_IsTrue(value);
            ok = truth >= 0;
            a->opts.times = truth > 0 ? &a->times : NULL;
        } else if (id == STUDY_OPTION_PERMS || id == STUDY_OPTION_PROGRESS) {
            ok = read_study_option(id, value, a);
        } else {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError,
                             "a planned study takes perms, progress and timings only, not '%s'",
                             name);
            ok = 0;
        }
    }
    char message[STUDY_MESSAGE_BYTES];
    int32_t status = STUDY_OK;
    if (ok) status = study_plan_chunk(&p->plan, a->opts.first, a->opts.last, message);
    a->opts.first = first, a->opts.last = last;
    if (!ok || status != STUDY_OK) {
        if (ok) study_error(status, message);
        memset(&a->hook, 0, sizeof a->hook);
        return NULL;
    }
    p->plan.progress = a->hook.callable != NULL || a->hook.line ? progress_hook : NULL;
    p->plan.progress_context = &a->hook;
    p->plan.times = a->opts.times;
    p->busy = 1;
    PyObject *result = planned_call(p, mode);
    p->busy = 0;
    /* (the progress callable is this call's) */
    memset(&a->hook, 0, sizeof a->hook);
    return result;
}

/* permtest(Y, X, C, geometry, **options) (plan_call's arguments), or
 * permtest(plan, **options) of a study plan(...) made (planned_again's
 * options): a dict of the result's arrays and settings; with
 * STUDY_CALL_DIGEST, of the settings alone (what digest returns), and with
 * STUDY_CALL_PLAN what planned_settings returns, without running the
 * study. */
static PyObject *study_call(PyObject *args, PyObject *kwargs, int32_t mode)
{
    if (PyTuple_GET_SIZE(args) == 1 && PyCapsule_IsValid(PyTuple_GET_ITEM(args, 0), PLAN_CAPSULE))
        return planned_again(PyTuple_GET_ITEM(args, 0), kwargs, mode);
    PlannedStudy *p = plan_call(args, kwargs);
    if (p == NULL) return NULL;
    PyObject *result = planned_call(p, mode);
    planned_free(p);
    return result;
}

/* plan(...): permtest's arguments; the study planned, for permtest, digest
 * and plan_settings to take in their place. */
static PyObject *py_plan(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    PlannedStudy *p = plan_call(args, kwargs);
    if (p == NULL) return NULL;
    PyObject *capsule = PyCapsule_New(p, PLAN_CAPSULE, plan_capsule_destructor);
    if (capsule == NULL) planned_free(p);
    return capsule;
}

static PyObject *py_permtest(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    return study_call(args, kwargs, STUDY_CALL_RUN);
}

/* digest(...): permtest's arguments; the study's settings and digest (a
 * pass over Y), without running it. */
static PyObject *py_digest(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    return study_call(args, kwargs, STUDY_CALL_DIGEST);
}

/* plan_settings(...): permtest's arguments; the settings the plan settles
 * (digest aside), dof and ftest_ranks, without a pass over Y. */
static PyObject *py_plan_settings(PyObject *self, PyObject *args, PyObject *kwargs)
{
    (void)self;
    return study_call(args, kwargs, STUDY_CALL_PLAN);
}

/* processors() -> the processors this process may run on (its affinity, a
 * cgroup CPU quota), which every default worker count is. */
static PyObject *py_processors(PyObject *self, PyObject *args)
{
    (void)self;
    (void)args;
    return PyLong_FromLong((long)process_processors());
}

/* cgroup_cpu_limit(cgroup_file, mountinfo_file) -> the processors a cgroup
 * quota allows as those two files describe it (0: none), for the tests. */
static PyObject *py_cgroup_cpu_limit(PyObject *self, PyObject *args)
{
    (void)self;
    const char *cgroup_file, *mountinfo_file;
    if (!PyArg_ParseTuple(args, "ss:cgroup_cpu_limit", &cgroup_file, &mountinfo_file)) return NULL;
#if VORN_CPU_LINUX
    int64_t n;
    Py_BEGIN_ALLOW_THREADS
    n = cgroup_cpu_limit(cgroup_file, mountinfo_file);
    Py_END_ALLOW_THREADS
    return PyLong_FromLongLong((long long)n);
#else
    return PyLong_FromLong(0);
#endif
}

/* Reads array field `field` of a chunk dict as the table says (its class,
 * Fortran order, the size the chunk's settings give), binding it in arrays
 * and keeping a reference in *keep; 0 with the exception set. */
static int32_t chunk_array(PyObject *d, int32_t field, const StudySettings *set,
                           StudyResult *arrays, PyObject **keep)
{
    const char *name = STUDY_FIELDS[field].name;
    PyObject *obj = PyDict_GetItemString(d, name);
    const int ndim = STUDY_FIELDS[field].shape == STUDY_SHAPE_V ? 1 : 2;
    PyArrayObject *a;
    if (obj == NULL || !typed_array(obj, name, field_type(field), ndim, 1, 0, &a)) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "A chunk has no field %s.", name);
        return 0;
    }
    size_t rows, cols;
    study_field_size(field, set, &rows, &cols);
    if ((size_t)PyArray_DIM(a, 0) != rows || (ndim == 2 && (size_t)PyArray_DIM(a, 1) != cols)) {
        PyErr_Format(PyExc_ValueError, "A chunk's field %s has the wrong size.", name);
        return 0;
    }
    Py_INCREF(obj);
    *keep = obj;
    if (rows * cols > 0) study_result_bind(arrays, field, PyArray_DATA(a));
    return 1;
}

static int32_t chunk_integer(PyObject *obj, const char *name, long long *value)
{
    if (obj == NULL) {
        PyErr_Format(PyExc_ValueError, "A chunk has no field %s.", name);
        return 0;
    }
    *value = PyLong_AsLongLong(obj);
    return !(*value == -1 && PyErr_Occurred());
}

/* The sizes and the settings a merge reads of chunk i (a dict of the
 * table's fields): V and K of t, J of f, N of the rearrangements kept, n_perm,
 * perms, exhaustive, tail, accel, save_rearrangements, correct_contrasts
 * and the digest. 0 with the exception set. */
static int32_t chunk_settings(PyObject *d, Py_ssize_t i, StudySettings *set, uint64_t digest[2])
{
    PyObject *t = PyDict_GetItemString(d, "t"), *f = PyDict_GetItemString(d, "f");
    PyObject *perms = PyDict_GetItemString(d, "perms");
    long long n_perm, first, last, exhaustive, tail, correct_contrasts, clusters;
    if (t == NULL || f == NULL || !PyArray_Check(t) || !PyArray_Check(f) ||
        PyArray_NDIM((PyArrayObject *)t) != 2 || PyArray_NDIM((PyArrayObject *)f) != 2) {
        PyErr_SetString(PyExc_ValueError, "A chunk has no field t or f.");
        return 0;
    }
    if (perms == NULL || !PyTuple_Check(perms) || PyTuple_GET_SIZE(perms) != 2) {
        PyErr_SetString(PyExc_ValueError, "A chunk has no field perms.");
        return 0;
    }
    if (!chunk_integer(PyDict_GetItemString(d, "n_perm"), "n_perm", &n_perm) ||
        !chunk_integer(PyTuple_GET_ITEM(perms, 0), "perms", &first) ||
        !chunk_integer(PyTuple_GET_ITEM(perms, 1), "perms", &last) ||
        !chunk_integer(PyDict_GetItemString(d, "exhaustive"), "exhaustive", &exhaustive) ||
        !chunk_integer(PyDict_GetItemString(d, "tail"), "tail", &tail) ||
        !chunk_integer(PyDict_GetItemString(d, "correct_contrasts"), "correct_contrasts",
                       &correct_contrasts) ||
        !chunk_integer(PyDict_GetItemString(d, "cluster_inference"), "cluster_inference",
                       &clusters))
        return 0;
    const npy_intp V = PyArray_DIM((PyArrayObject *)t, 0), K = PyArray_DIM((PyArrayObject *)t, 1);
    const npy_intp J = PyArray_DIM((PyArrayObject *)f, 1);
    if (V > INT32_MAX || K < 1 || K > INT32_MAX || J > INT32_MAX || first < 1 || last < first ||
        last - first + 1 > INT32_MAX || n_perm < 1 || n_perm > STUDY_MAX_PERM) {
        PyErr_Format(PyExc_ValueError, "Chunk %d has sizes or a range that cannot be.", (int)i + 1);
        return 0;
    }
    PyObject *hex = PyDict_GetItemString(d, "digest");
    const char *text = hex != NULL && PyUnicode_Check(hex) ? PyUnicode_AsUTF8(hex) : NULL;
    if (text == NULL || !study_digest_parse(text, digest)) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "Chunk %d has no valid digest.", (int)i + 1);
        return 0;
    }
    /* accel a word, save_rearrangements true or false, N the rows of the
     * rearrangements kept */
    PyObject *accel = PyDict_GetItemString(d, "accel");
    PyObject *kept = PyDict_GetItemString(d, "rearrangements");
    long long save;
    memset(set, 0, sizeof *set);
    const char *word = accel != NULL && PyUnicode_Check(accel) ? PyUnicode_AsUTF8(accel) : NULL;
    if (word == NULL || !study_setting_text_put(STUDY_FIELD_ACCEL, set, word)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "A chunk has no field accel.");
        return 0;
    }
    if (!chunk_integer(PyDict_GetItemString(d, "save_rearrangements"), "save_rearrangements",
                       &save))
        return 0;
    if (kept == NULL || !PyArray_Check(kept) || PyArray_NDIM((PyArrayObject *)kept) != 2 ||
        PyArray_DIM((PyArrayObject *)kept, 0) > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "A chunk has no field rearrangements.");
        return 0;
    }
    set->N = (int32_t)PyArray_DIM((PyArrayObject *)kept, 0);
    set->save_rearrangements = save != 0;
    set->V = (int32_t)V, set->K = (int32_t)K, set->J = (int32_t)J;
    set->n_perm = n_perm, set->first = first, set->last = last, set->rows = last - first + 1;
    set->exhaustive = exhaustive != 0, set->tail = (int32_t)tail;
    set->correct_contrasts = correct_contrasts != 0;
    set->clusters = clusters != 0;
    return 1;
}

/* Reads chunk i into c by the table of result fields, keeping references
 * to its arrays in keep (one slot per field); 0 with the exception set. */
static int32_t read_merge_chunk(PyObject *d, Py_ssize_t i, StudyChunk *c, PyObject **keep)
{
    if (!PyDict_Check(d)) {
        PyErr_SetString(PyExc_TypeError, "parts must be a list of chunk results.");
        return 0;
    }
    StudySettings set;
    uint64_t digest[2];
    if (!chunk_settings(d, i, &set, digest)) return 0;
    StudyResult arrays;
    memset(&arrays, 0, sizeof arrays);
    for (int32_t k = 0; k < STUDY_FIELD_COUNT; ++k)
        if (STUDY_FIELDS[k].chunk && study_field_is_array(k) &&
            !chunk_array(d, k, &set, &arrays, &keep[k]))
            return 0;
    study_chunk_read(c, &set, digest, &arrays);
    return 1;
}

/* Checks and merges n chunks into a new dict of the merged arrays; NULL
 * with the exception set. */
static PyObject *merge_chunks(const StudyChunk *ch, int32_t n)
{
    char message[STUDY_MESSAGE_BYTES];
    int32_t *order = NULL;
    int32_t status = study_merge_check(ch, n, &order, message);
    if (status != STUDY_OK) return study_error(status, message);
    StudySettings set;
    memset(&set, 0, sizeof set);
    set.V = ch[0].V, set.K = ch[0].K, set.J = ch[0].J;
    set.rows = ch[0].n_perm;
    set.N = ch[0].N, set.save_rearrangements = ch[0].save_rearrangements;
    set.accel = ch[0].accel;
    set.correct_contrasts = ch[0].correct_contrasts;
    set.clusters = ch[0].clusters;
    PyObject *arrays[STUDY_FIELD_COUNT];
    StudyResult res;
    PyObject *result = NULL;
    if (new_result_arrays(&set, arrays, &res)) {
        Py_BEGIN_ALLOW_THREADS
        status = study_merge(ch, n, order, &res, message);
        Py_END_ALLOW_THREADS
        if (status != STUDY_OK)
            study_error(status, message);
        else
            result = result_dict(arrays);
    }
    release_arrays(arrays);
    free(order);
    return result;
}

/* merge(chunks): chunks a list of dicts of a result's fields by the table
 * (PermResult's, the arrays in the core's types), of which the merge reads
 * the arrays a chunk carries, n_perm, perms, exhaustive, tail, accel,
 * save_rearrangements and digest.
 * Returns the merged result's arrays (a dict); settings are the caller's. */
static PyObject *py_merge(PyObject *self, PyObject *arg)
{
    (void)self;
    if (!PyList_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "parts must be a list of chunk results.");
        return NULL;
    }
    const Py_ssize_t n = PyList_GET_SIZE(arg);
    if (n > INT32_MAX / STUDY_FIELD_COUNT) {
        PyErr_SetString(PyExc_ValueError, "parts holds too many chunks.");
        return NULL;
    }
    /* The arrays are held here while the merge runs without the lock. */
    StudyChunk *ch = (StudyChunk *)calloc((size_t)n + 1, sizeof *ch);
    PyObject **keep = (PyObject **)calloc((size_t)n * STUDY_FIELD_COUNT + 1, sizeof *keep);
    PyObject *result = NULL;
    if (ch == NULL || keep == NULL) {
        free(ch);
        free(keep);
        return PyErr_NoMemory();
    }
    Py_ssize_t i = 0;
    while (i < n &&
           read_merge_chunk(PyList_GET_ITEM(arg, i), i, &ch[i], keep + STUDY_FIELD_COUNT * i))
        ++i;
    if (i == n) result = merge_chunks(ch, (int32_t)n);
    for (Py_ssize_t k = 0; k < n * STUDY_FIELD_COUNT; ++k) Py_XDECREF(keep[k]);
    free(keep);
    free(ch);
    return result;
}

/* cluster_table(result) -> (rows x 10 float64 array, column names): the
 * table of the observed clusters (study_cluster_table) of a result dict in
 * the core's layout (permtest's or merge's, with n_perm, perms,
 * correct_contrasts and cluster_inference). */
static PyObject *py_cluster_table(PyObject *self, PyObject *d)
{
    (void)self;
    if (!PyDict_Check(d)) {
        PyErr_SetString(PyExc_TypeError, "cluster_table takes a result dict.");
        return NULL;
    }
    StudySettings set;
    uint64_t digest[2];
    if (!chunk_settings(d, 0, &set, digest)) return NULL;
    StudyResult arrays;
    memset(&arrays, 0, sizeof arrays);
    PyObject *keep[STUDY_FIELD_COUNT] = {NULL};
    const int32_t needed[] = {STUDY_FIELD_T,
                              STUDY_FIELD_F,
                              STUDY_FIELD_CLUSTER_LABELS,
                              STUDY_FIELD_F_CLUSTER_LABELS,
                              STUDY_FIELD_P_CLUSTERE,
                              STUDY_FIELD_P_CLUSTERM,
                              STUDY_FIELD_F_P_CLUSTERE,
                              STUDY_FIELD_F_P_CLUSTERM,
                              STUDY_FIELD_P_CFWE_CLUSTERE,
                              STUDY_FIELD_P_CFWE_CLUSTERM,
                              STUDY_FIELD_F_P_CFWE_CLUSTERE,
                              STUDY_FIELD_F_P_CFWE_CLUSTERM};
    PyObject *out = NULL;
    int32_t ok = 1;
    for (int32_t k : needed) ok = ok && chunk_array(d, k, &set, &arrays, &keep[k]);
    if (ok) {
        npy_intp dims[2] = {(npy_intp)study_cluster_rows(&set, &arrays), STUDY_CLUSTER_COLUMNS};
        PyObject *table = PyArray_ZEROS(2, dims, NPY_DOUBLE, 1);
        PyObject *names = PyTuple_New(STUDY_CLUSTER_COLUMNS);
        for (int32_t j = 0; names != NULL && j < STUDY_CLUSTER_COLUMNS; ++j)
            PyTuple_SET_ITEM(names, j, PyUnicode_FromString(STUDY_CLUSTER_COLUMN_NAMES[j]));
        if (table != NULL && names != NULL) {
            double *columns[STUDY_CLUSTER_COLUMNS];
            for (int32_t j = 0; j < STUDY_CLUSTER_COLUMNS; ++j)
                columns[j] = (double *)PyArray_DATA((PyArrayObject *)table) + dims[0] * j;
            study_cluster_table(&set, &arrays, columns);
            out = Py_BuildValue("(NN)", table, names);
        } else {
            Py_XDECREF(table);
            Py_XDECREF(names);
        }
    }
    for (PyObject *k : keep) Py_XDECREF(k);
    return out;
}

/* ------------------------------------------------------------------ */
/* Module                                                              */
/* ------------------------------------------------------------------ */

/* ------------------------------------------------------------------ */
/* GIfTI data arrays                                                    */
/* ------------------------------------------------------------------ */

/* Each byte's value as a base64 digit: 0 to 63, PAD for '=', SPACE for the
 * white space a file may break its lines with, -1 for anything else. */
enum { BASE64_PAD = -3, BASE64_SPACE = -2 };
struct Base64Table {
    int8_t value[256];
};
static constexpr Base64Table base64_table()
{
    Base64Table t = {};
    for (int c = 0; c < 256; ++c) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '+') v = 62;
        if (c == '/') v = 63;
        if (c == '=') v = BASE64_PAD;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') v = BASE64_SPACE;
        t.value[c] = (int8_t)v;
    }
    return t;
}
static constexpr Base64Table BASE64 = base64_table();

/* Base64 text in its plain form (the alphabet, white space between, '='
 * only to pad the last group) into out, of room for `room` bytes; the
 * bytes written, or -1 for any other text (which another decoder then
 * reads as it reads it). Whole groups of four digits go at once. */
static int64_t base64_decode(const unsigned char *text, size_t n, unsigned char *out, size_t room)
{
    uint32_t group = 0;
    int32_t digits = 0, pads = 0;
    size_t made = 0;
    for (size_t i = 0; i < n;) {
        if (digits == 0 && pads == 0 && i + 4 <= n && made + 3 <= room) {
            const int a = BASE64.value[text[i]], b = BASE64.value[text[i + 1]],
                      c = BASE64.value[text[i + 2]], d = BASE64.value[text[i + 3]];
            if ((a | b | c | d) >= 0) {
                const uint32_t g =
                    (uint32_t)a << 18 | (uint32_t)b << 12 | (uint32_t)c << 6 | (uint32_t)d;
                out[made] = (unsigned char)(g >> 16);
                out[made + 1] = (unsigned char)(g >> 8);
                out[made + 2] = (unsigned char)g;
                made += 3;
                i += 4;
                continue;
            }
        }
        const int d = BASE64.value[text[i++]];
        if (d == BASE64_SPACE) continue;
        if (d == -1 || (pads > 0 && d != BASE64_PAD)) return -1;
        if (d == BASE64_PAD) {
            if (digits < 2 || digits + ++pads > 4) return -1;
            continue;
        }
        group = group << 6 | (uint32_t)d;
        if (++digits < 4) continue;
        if (made + 3 > room) return -1;
        out[made++] = (unsigned char)(group >> 16);
        out[made++] = (unsigned char)(group >> 8);
        out[made++] = (unsigned char)group;
        digits = 0;
        group = 0;
    }
    if (digits == 0) return pads == 0 ? (int64_t)made : -1;
    if (digits + pads != 4) return -1;
    group <<= 6 * (4 - digits);
    const int32_t bytes = digits - 1;
    if (made + (size_t)bytes > room) return -1;
    for (int32_t b = 0; b < bytes; ++b) out[made++] = (unsigned char)(group >> (16 - 8 * b));
    return (int64_t)made;
}

/* gifti_data(text, zlib, nbytes): a GIfTI data array's Data text, base64
 * (of a zlib stream when zlib is true), decoded into nbytes bytes without
 * the interpreter lock, so that a study's files decode on threads at
 * once; None for text not in base64's plain form, a stream that is not
 * one whole zlib stream, or data of another length (the package's other
 * reader then reads it as it reads any file). */
static PyObject *py_gifti_data(PyObject *self, PyObject *args)
{
    (void)self;
    Py_buffer text;
    int zlib_stream;
    Py_ssize_t nbytes;
    if (!PyArg_ParseTuple(args, "y*pn:gifti_data", &text, &zlib_stream, &nbytes)) return NULL;
    const size_t most = (size_t)text.len / 4 * 3 + 3; /* what the text can hold */
    /* The sizes come from the file's attributes: more bytes than its text
     * can hold (deflate makes at most about 1032 of one) are no data of
     * ours to allocate for, and go to the other reader as any other
     * mismatch does. */
    const uint64_t room = zlib_stream ? (uint64_t)most * 1032u : (uint64_t)most;
    PyObject *out =
        nbytes >= 0 && (uint64_t)nbytes <= room ? PyBytes_FromStringAndSize(NULL, nbytes) : NULL;
    if (out == NULL) {
        PyBuffer_Release(&text);
        if (!PyErr_Occurred()) Py_RETURN_NONE;
        return NULL;
    }
    unsigned char *dst = (unsigned char *)PyBytes_AS_STRING(out);
    int32_t ok = 0;
    Py_BEGIN_ALLOW_THREADS
    if (!zlib_stream) {
        ok = base64_decode((const unsigned char *)text.buf, (size_t)text.len, dst,
                           (size_t)nbytes) == (int64_t)nbytes;
    } else {
        unsigned char *packed = (unsigned char *)malloc(most);
        const int64_t n = packed != NULL ? base64_decode((const unsigned char *)text.buf,
                                                         (size_t)text.len, packed, most)
                                         : -1;
        z_stream z;
        memset(&z, 0, sizeof z);
        if (n >= 0 && (uint64_t)n <= UINT32_MAX && (uint64_t)nbytes <= UINT32_MAX &&
            inflateInit(&z) == Z_OK) {
            z.next_in = packed;
            z.avail_in = (uInt)n;
            z.next_out = dst;
            z.avail_out = (uInt)nbytes;
            /* one whole stream, to the last byte of the text, of nbytes */
            const int r = inflate(&z, Z_FINISH);
            ok = r == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0;
            inflateEnd(&z);
        }
        free(packed);
    }
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&text);
    if (ok) return out;
    Py_DECREF(out);
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"grid", py_grid, METH_VARARGS,
     "grid(nx, ny, nz[, connectivity]) -> geometry of a 6-, 18- or 26-connected volume"},
    {"label_clusters", py_label_clusters, METH_VARARGS,
     "label_clusters(values, geom, threshold) -> (labels, extents, masses, max_extent, "
     "max_mass): the engine's cluster labeller, for the tests"},
    {"mesh_from_faces", py_mesh_from_faces, METH_VARARGS,
     "mesh_from_faces(faces, n) -> geometry of a mesh from 0-based F x 3 faces"},
    {"mesh_from_csr", py_mesh_from_csr, METH_VARARGS,
     "mesh_from_csr(indptr, indices, n) -> geometry from compressed sparse rows"},
    {"geometry_info", py_geometry_info, METH_O, "geometry_info(geom) -> (is_mesh, n, nx, ny, nz)"},
    {"ring_rows", py_ring_rows, METH_VARARGS,
     "ring_rows(geom, maps): order a mesh's rows if they serve enough maps"},
    {"tfce", py_tfce, METH_VARARGS, "tfce(t, E, H, calc_neg, geom) -> TFCE of one map"},
    {"tfce_stack", py_tfce_stack, METH_VARARGS,
     "tfce_stack(T, E, H, calc_neg, geom, n_threads) -> TFCE of T's columns"},
    {"fit_rss", py_fit_rss, METH_VARARGS, "fit_rss(Y, Beta, X, n_threads) -> ResSS"},
    {"permtest", (PyCFunction)(void (*)(void))py_permtest, METH_VARARGS | METH_KEYWORDS,
     "permtest(Y, X, C, geometry, **options) -> dict: one permutation study"},
    {"digest", (PyCFunction)(void (*)(void))py_digest, METH_VARARGS | METH_KEYWORDS,
     "digest(...) -> dict: permtest's settings and digest, without the study"},
    {"plan", (PyCFunction)(void (*)(void))py_plan, METH_VARARGS | METH_KEYWORDS,
     "plan(...) -> the study planned once, which permtest, digest and plan_settings take"},
    {"plan_settings", (PyCFunction)(void (*)(void))py_plan_settings, METH_VARARGS | METH_KEYWORDS,
     "plan_settings(...) -> dict: permtest's settings, dof and F-test ranks, without running"},
    {"gifti_data", py_gifti_data, METH_VARARGS,
     "gifti_data(text, zlib, nbytes) -> a GIfTI data array's bytes, or None"},
    {"processors", py_processors, METH_NOARGS,
     "processors() -> the processors this process may run on"},
    {"cgroup_cpu_limit", py_cgroup_cpu_limit, METH_VARARGS,
     "cgroup_cpu_limit(cgroup_file, mountinfo_file) -> processors a cgroup quota allows"},
    {"merge", py_merge, METH_O, "merge(chunks) -> dict: the merged arrays of chunk results"},
    {"null_pvalues", py_null_pvalues, METH_VARARGS,
     "null_pvalues(null, x, accel) -> (p, from_tail, fit): family-wise p against a null"},
    {"cluster_table", py_cluster_table, METH_O,
     "cluster_table(result) -> (table, columns): the observed clusters of a result"},
    {"result_fields", py_result_fields, METH_NOARGS,
     "result_fields() -> ((name, class, shape, chunk), ...): the table of a result's fields"},
    {"option_messages", py_option_messages, METH_NOARGS,
     "option_messages() -> {name: (message, ...)}: each option's refusals"},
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
