#!/bin/bash
# One chunk of a vornperm study per array task: task i computes chunk i of K.
#
#   sbatch vornperm_array.sbatch                 # all K chunks
#   sbatch --array=3,7 vornperm_array.sbatch     # only chunks 3 and 7, again
#
# Keep the --array range equal to 1-K. Edit the settings below, or give them
# on the command line: sbatch --export=ALL,STUDY=/scratch/me/study.mat ...
#SBATCH --job-name=vornperm
#SBATCH --array=1-8
#SBATCH --cpus-per-task=8
#SBATCH --mem=8G
#SBATCH --time=01:00:00
#SBATCH --output=vornperm-%A_%a.out
##SBATCH --partition=compute
##SBATCH --account=mylab
set -eu

K=${K:-8}                                  # chunks: the number of tasks of --array=1-K
STUDY=${STUDY:-$PWD/study.mat}             # Y, X, C, geom and opts (make_example_study.m)
CHUNKS=${CHUNKS:-$PWD/chunks}              # one chunk-000i-of-000K.mat per task
VORN=${VORN:-$HOME/vorn/build/octave}      # the compiled vornperm (build/matlab for MATLAB)
HOST=${HOST:-octave}                       # octave or matlab
EXAMPLE=${EXAMPLE:-$(cd "$(dirname "$0")" 2>/dev/null && pwd)}

# On most clusters the host comes from the module system:
# module load octave        # or: module load matlab/R2024a

# sbatch runs a copy of this script, so $0 does not say where the .m files
# are; point EXAMPLE at this folder when it is not the submission folder.
[ -e "$EXAMPLE/vornperm_task.m" ] || EXAMPLE=${SLURM_SUBMIT_DIR:-$PWD}

q() { printf "'%s'" "${1//\'/\'\'}"; }   # a MATLAB/Octave string literal
call="addpath($(q "$VORN")); addpath($(q "$EXAMPLE")); vornperm_task($(q "$STUDY"), $(q "$CHUNKS"), $SLURM_ARRAY_TASK_ID, $K, ${SLURM_CPUS_PER_TASK:-1});"
case $HOST in
  octave) exec octave-cli --no-history --no-init-file --eval "$call" ;;
  matlab) exec matlab -nodisplay -singleCompThread -batch "$call" ;;
  *) echo "HOST must be octave or matlab, not $HOST" >&2; exit 2 ;;
esac
