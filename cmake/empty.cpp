// Stands in for the sources of a library whose folder holds headers only.
