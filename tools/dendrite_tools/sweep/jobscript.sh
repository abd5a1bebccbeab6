#!/bin/bash
# properties = {properties}
# One run of a dendrite study as a SLURM batch job. The scheduler's warning
# signal before the time limit comes to this shell alone; it is passed on to
# the run's worker, which has the run write its checkpoint and requeues the job.
{exec_job} &
child=$!
trap 'kill -USR1 $(cat "$SLURM_SUBMIT_DIR/.sweep/jobs/$SLURM_JOB_ID.pid" 2>/dev/null) 2>/dev/null' USR1
while true; do
  wait $child
  status=$?
  # A status above 128 with the job still alive means a trapped signal cut the wait short.
  if [ $status -gt 128 ] && kill -0 $child 2>/dev/null; then continue; fi
  exit $status
done
