"""Parameter studies of dendrite runs (dendrite-sweep): the study file, the engine that runs its
points on this machine or on a SLURM cluster, and the report."""
