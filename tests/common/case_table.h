/*
 * The table of cases (tests/cases/calls.txt, format described at its top)
 * for the C++ runners: reading it, turning a case's call into stand-in
 * arrays, and judging an outcome against what the case expects.
 *
 * Calls are written in a small part of MATLAB's syntax, which Octave
 * evaluates as it is and which parse_value here turns into arrays:
 * numbers (with i for imaginary parts), NaN, Inf, true, false, 'text',
 * [ ] and { } with , ; and spaces, a:b and a:s:b, + - * / ^ (and .* ./ .^)
 * on arrays of one size or with a scalar, unary minus, .' and ', and the
 * functions double single int8 uint8 int16 uint16 int32 uint32 int64
 * uint64 logical char zeros ones true false NaN Inf reshape repmat
 * complex sparse struct cell num2cell. A parsed value keeps everything,
 * a cell's elements and a struct's fields included, and so do the
 * stand-in arrays made from it: class, sizes, real and imaginary data, a
 * cell's elements, a struct's fields, and a real double sparse matrix's
 * pattern (a complex or logical sparse one keeps the flag over data in
 * full layout, which is all a module reads of one before refusing it).
 */
#ifndef VORN_CASE_TABLE_H
#define VORN_CASE_TABLE_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "outcome.h"

/* A value of the call syntax. Numbers are held as doubles already
 * converted to the class's range and precision. */
struct Value {
    mxClassID cls;
    std::vector<size_t> dims; /* two at least */
    std::vector<double> re;   /* numel values, none for cells and structs */
    std::vector<double> im;   /* numel values when complex, else none */
    int complex;
    int sparse;
    /* A cell's elements in column-major order; a struct's field names, and
     * for each element in turn the values of its fields. */
    std::vector<std::string> fields;
    std::vector<Value> elems;
};

enum Expect { EXPECT_ERROR, EXPECT_OK, EXPECT_VALUE };

struct TableCase {
    int line;                      /* in the file, for messages */
    std::string module;            /* the function the call names */
    std::string name;              /* as written */
    std::string key;               /* module/name, spaces as underscores: unique */
    std::string call;              /* the call as written */
    std::vector<std::string> args; /* the call's arguments as written */
    int expect;
    std::string message_key;               /* EXPECT_ERROR */
    std::vector<std::string> message_args; /* the words after the key */
    std::string message;                   /* the key's text with the words filled in */
    int has_shape;                         /* EXPECT_OK with a class and sizes */
    mxClassID cls;
    std::vector<size_t> dims;
    std::string value;               /* EXPECT_VALUE: the expression of the result */
    std::vector<std::string> not_on; /* runners that leave the case out */
};

struct CaseTable {
    std::vector<std::pair<std::string, Value>> names; /* the `let` lines */
    std::vector<TableCase> cases;
};

/* The table at path; the default path is compiled in (VORN_CASES_PATH)
 * where the build knows it. Returns 1, or 0 with the reason (file:line). */
int table_read(const char *path, CaseTable *t, std::string *error);
/* Whether runner ("standin", "faults", "windows", "fuzz", "octave", ...)
 * runs the case. */
int table_runs(const TableCase *c, const char *runner);

/* Evaluates one expression of the syntax, with the table's names. */
int parse_value(const CaseTable *t, const char *text, Value *v, std::string *error);
/* A new stand-in array holding v as a host hands it over (NULL when memory
 * runs out): a cell with its elements, a struct with its fields, a real
 * double sparse matrix as column starts, row numbers and nonzeros. */
mxArray *value_array(const Value *v);
/* The same with the data in full layout, sparse only as a flag, and no
 * contents of cells and structs: what the fuzz encoding holds. */
mxArray *value_array_full(const Value *v);
/* The arguments of a case's call as new stand-in arrays, the caller's. */
int table_args(const CaseTable *t, const TableCase *c, std::vector<mxArray *> *args,
               std::string *error);
void table_free_args(std::vector<mxArray *> *args);

/* 1 when the outcome is what the case expects and the call left no
 * stand-in array behind; otherwise 0 with what differs in why. */
int table_check(const CaseTable *t, const TableCase *c, const Outcome *o, std::string *why);

/* The name of a class as MATLAB's class() gives it ("single", ...). */
const char *class_name(mxClassID cls);

#endif
