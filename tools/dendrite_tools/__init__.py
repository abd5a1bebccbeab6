"""The dendrite tools: the viewer, parameter studies and the anti-trapping study.

    program              every call of the dendrite program (parameters, new parameter files, checkpoints)
    run_dir              reading a run directory, checking its files, the run summary
    view                 pictures, plots, animations, ParaView files (dendrite-view)
    sweep                parameter studies on this machine or a SLURM cluster (dendrite-sweep)
    anti_trapping_study  the two models compared (anti-trapping-study)
    cli                  the entry scripts' one place for failures and exit statuses
"""
