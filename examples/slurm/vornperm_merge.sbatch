#!/bin/bash
# The merge of a vornperm study's chunks, when the array has ended, however
# its tasks ended:
#
#   jid=$(sbatch --parsable vornperm_array.sbatch)
#   sbatch --dependency=afterany:${jid%%;*} vornperm_merge.sbatch
#
# It checks every chunk (vornperm_gather: it loads whole, holds its own range,
# and carries the study's digest) and merges them into RESULT. When chunks are
# missing or damaged (a lost node, a time limit, a disk fault), it submits just
# those again as a new array, and itself after it, at most RETRIES times; then
# it names those still missing, saves nothing and fails.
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
STUDY=${STUDY:-$PWD/study.mat}             # its digest is what every chunk must carry
CHUNKS=${CHUNKS:-$PWD/chunks}
RESULT=${RESULT:-$PWD/result.mat}          # the merged result, saved as res
VORN=${VORN:-$HOME/vorn/build/octave}
HOST=${HOST:-octave}
RETRIES=${RETRIES:-2}                      # rounds of resubmission in all
ROUND=${ROUND:-0}                          # this job's round (set by the one before it)
EXAMPLE=${EXAMPLE:-$(cd "$(dirname "$0")" 2>/dev/null && pwd)}
[ -e "$EXAMPLE/vornperm_gather.m" ] || EXAMPLE=${SLURM_SUBMIT_DIR:-$PWD}
export K STUDY CHUNKS RESULT VORN HOST RETRIES EXAMPLE

# module load octave        # or: module load matlab/R2024a

q() { printf "'%s'" "${1//\'/\'\'}"; }
todo_file="$CHUNKS/.todo-${SLURM_JOB_ID:-$$}"
call="addpath($(q "$VORN")); addpath($(q "$EXAMPLE")); [res, todo] = vornperm_gather($(q "$CHUNKS"), $K, $(q "$RESULT"), $(q "$STUDY")); if ~isempty(todo), f = fopen($(q "$todo_file"), 'w'); fprintf(f, '%d\n', todo); fclose(f); exit(3); end"
rc=0
case $HOST in
  octave) octave-cli --no-history --no-init-file --eval "$call" || rc=$? ;;
  matlab) matlab -nodisplay -batch "$call" || rc=$? ;;
  *) echo "HOST must be octave or matlab, not $HOST" >&2; exit 2 ;;
esac
[ "$rc" -eq 3 ] && [ -s "$todo_file" ] || exit "$rc"
list=$(paste -sd, "$todo_file")
rm -f "$todo_file"

# sbatch from inside this job: without the job's own SLURM_ variables, so
# that the new jobs take theirs from their scripts alone.
submit() {
  local v unset=()
  for v in $(compgen -e); do
    case $v in
      SLURM_CONF) ;;
      SLURM_*) unset+=(-u "$v") ;;
    esac
  done
  env "${unset[@]}" sbatch --parsable "$@"
}
if [ "$ROUND" -ge "$RETRIES" ]; then
  echo "vornperm_merge.sbatch: chunks $list still missing or damaged after $RETRIES rounds of resubmission; nothing saved. Compute them with: sbatch --array=$list vornperm_array.sbatch" >&2
  exit 3
fi
jid=$(submit --array="$list" "$EXAMPLE/vornperm_array.sbatch")
mid=$(submit --dependency=afterany:"${jid%%;*}" --export=ALL,ROUND=$((ROUND + 1)) \
  "$EXAMPLE/vornperm_merge.sbatch")
echo "vornperm_merge.sbatch: round $((ROUND + 1)) of $RETRIES: chunks $list submitted again as array job ${jid%%;*}, and merge job ${mid%%;*} after it"
