# Built-in resources: generated sources appended to VODRA_RESOURCE_SOURCES.
set(VODRA_RESOURCE_SOURCES)
