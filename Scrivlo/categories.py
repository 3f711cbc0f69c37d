"""The seven categories of the descriptor library, in the order the panel lists them and the library
keys them: the host's copy of the panel's LABELS, so that the host's modules need not import the panel."""

LABELS = ("Focus of Session", "Interventions Used", "Progress", "Risk Assessment", "Actions Taken", "Plan",
          "General")
