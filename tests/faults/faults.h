/* Pieces of the allocation-failure suite shared between its files. */
#ifndef VORN_FAULTS_FAULTS_H
#define VORN_FAULTS_FAULTS_H

#include <string>

/* The table of cases and the faked huge arguments (hostile.cpp). */
void run_hostile(void);
/* No module block, stand-in array or thread left after a call. */
void hostile_check_clean(const std::string &name);

#endif
