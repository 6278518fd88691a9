# Compresses INPUT into OUTPUT as Debian ships documentation: the most
# compression, and no name or time in the header, so that the same text
# gives the same bytes:
#   cmake -DINPUT=... -DOUTPUT=... -P gzip.cmake

execute_process(COMMAND gzip -9nc INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}" COMMAND_ERROR_IS_FATAL ANY)
