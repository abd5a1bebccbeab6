#!/bin/sh
# Runs a test program on N processes of this machine with Open MPI (mpirun
# starts them and stops them when it ends): as root too, as CI runs in a
# container (Open MPI refuses root unless told), more processes than cores,
# processes that yield the core while they wait, and shared memory between
# them without the single-copy mechanism a container forbids.
#   tests/mpirun.sh N PROGRAM [ARGUMENTS...]
set -e
processes="$1"
shift
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_btl_vader_single_copy_mechanism=none OMPI_MCA_mpi_yield_when_idle=1
exec mpirun -n "$processes" --oversubscribe --bind-to none --mca btl self,vader "$@"
