function make_example_study(study_file)
%MAKE_EXAMPLE_STUDY  A small synthetic one-sample study, saved for the array to run.
%   make_example_study(study_file)
%
%   Saves Y (20 subjects' maps of a 32 x 32 x 16 grid with one true effect),
%   X (a column of ones), C = 1, geom = [32 32 16] and opts (2000 sign flips,
%   seed 1). A real study saves its own Y, X, C, geom and opts the same way.
  dims = [32 32 16];
  N = 20;
  rand('seed', 1);   %#ok<RAND> same data in MATLAB and Octave
  [x, y, z] = ndgrid(1:dims(1), 1:dims(2), 1:dims(3));
  blob = exp(-((x - 10).^2 + (y - 20).^2 + (z - 8).^2) / 18);
  noise = sqrt(-2 * log(rand(prod(dims), N))) .* cos(2 * pi * rand(prod(dims), N));
  Y = single(0.9 * blob(:) + noise);   %#ok<NASGU>
  X = ones(N, 1);                      %#ok<NASGU>
  C = 1;                               %#ok<NASGU>
  geom = dims;                         %#ok<NASGU>
  opts = struct('n_perm', 2000, 'seed', 1, 'E', 0.5, 'H', 2);   %#ok<NASGU>
  save(study_file, 'Y', 'X', 'C', 'geom', 'opts', '-v7');
  fprintf('saved the example study to %s\n', study_file);
end
