#!/bin/bash
# The merge of a vornperm study's chunks, after the array has succeeded:
#
#   jid=$(sbatch --parsable vornperm_array.sbatch)
#   sbatch --dependency=afterok:${jid%%;*} --kill-on-invalid-dep=yes vornperm_merge.sbatch
#
# Give it the same K, STUDY, CHUNKS, VORN and HOST as the array.
#SBATCH --job-name=vornperm-merge
#SBATCH --cpus-per-task=1
#SBATCH --mem=8G
#SBATCH --time=00:30:00
#SBATCH --output=vornperm-merge-%j.out
##SBATCH --partition=compute
##SBATCH --account=mylab
set -eu

K=${K:-8}
CHUNKS=${CHUNKS:-$PWD/chunks}
RESULT=${RESULT:-$PWD/result.mat}          # the merged result, saved as res
VORN=${VORN:-$HOME/vorn/build/octave}
HOST=${HOST:-octave}
EXAMPLE=${EXAMPLE:-$(cd "$(dirname "$0")" 2>/dev/null && pwd)}
[ -e "$EXAMPLE/vornperm_gather.m" ] || EXAMPLE=${SLURM_SUBMIT_DIR:-$PWD}

# module load octave        # or: module load matlab/R2024a

q() { printf "'%s'" "${1//\'/\'\'}"; }
call="addpath($(q "$VORN")); addpath($(q "$EXAMPLE")); vornperm_gather($(q "$CHUNKS"), $K, $(q "$RESULT"));"
case $HOST in
  octave) exec octave-cli --no-history --no-init-file --eval "$call" ;;
  matlab) exec matlab -nodisplay -batch "$call" ;;
  *) echo "HOST must be octave or matlab, not $HOST" >&2; exit 2 ;;
esac
