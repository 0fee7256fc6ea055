/*
 * Turns a start error into Portuguese text from the field its kind selects.
 */
#include "pipeline/pipeline_error.h"

namespace vesk::pipeline {

std::string PipelineError::display() const {
    if (kind == Kind::Audio) {
        return "áudio: " + audio.display_text();
    }
    return "roteamento inválido: " + text;
}

}  // namespace vesk::pipeline
